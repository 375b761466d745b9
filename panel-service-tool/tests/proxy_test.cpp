// The sorting and filtering proxy over the panel list.
#include <gtest/gtest.h>

#include "FilterProxyModel.h"
#include "ServiceModel.h"
#include "TestSupport.h"

namespace {

QStringList listed(const FilterProxyModel& proxy)
{
    QStringList names;
    for (int i = 0; i < proxy.rowCount(); ++i)
        names.append(proxy.data(proxy.index(i, 0), ServiceModel::ServiceNameRole).toString());
    return names;
}

struct KdmProxyTest : ::testing::Test {
    kdmtest::TemporarySettings settings;
    ServiceModel model{nullptr, {}, QStringLiteral("toolhost")};
    FilterProxyModel proxy;
    void SetUp() override
    {
        proxy.setSourceModel(&model);
        proxy.setFilterRole(ServiceModel::ServiceNameRole);
        proxy.setSortRole(ServiceModel::ServiceNameRole);
        for (const char* name : {"Panel-b", "Panel-a", "panel-c"})
            model.addService(kdmtest::commandRecord(QString::fromLatin1(name), QStringLiteral("10.0.0.1"),
                                                    QStringLiteral("1")));
    }
};

}  // namespace

TEST_F(KdmProxyTest, SortsByInstanceNameCaseSensitively)
{
    EXPECT_EQ(listed(proxy), (QStringList{"Panel-a", "Panel-b", "panel-c"}));
    EXPECT_EQ(proxy.columnCount(), 5);
}

TEST_F(KdmProxyTest, SortOrderAndNewRows)
{
    proxy.setSortOrder(true);
    EXPECT_EQ(listed(proxy), (QStringList{"panel-c", "Panel-b", "Panel-a"}));
    model.addService(kdmtest::commandRecord(QStringLiteral("Panel-aa"), QStringLiteral("10.0.0.1"), QStringLiteral("1")));
    EXPECT_EQ(listed(proxy), (QStringList{"panel-c", "Panel-b", "Panel-aa", "Panel-a"}));
    proxy.setSortOrder(false);
    EXPECT_EQ(listed(proxy), (QStringList{"Panel-a", "Panel-aa", "Panel-b", "panel-c"}));
}

TEST_F(KdmProxyTest, FilterIsACaseInsensitiveFixedString)
{
    const struct {
        const char* filter;
        QStringList rows;
    } cases[] = {
        {"panel-A", {"Panel-a"}},
        {"PANEL", {"Panel-a", "Panel-b", "panel-c"}},
        {"l-[ab]", {}},  // not a pattern
        {"", {"Panel-a", "Panel-b", "panel-c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        proxy.setFilterString(QString::fromLatin1(c.filter));
        EXPECT_EQ(listed(proxy), c.rows);
    }
}
