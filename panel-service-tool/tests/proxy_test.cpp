// The sorting and filtering proxy over the panel list.
#include <algorithm>

#include <QCollator>
#include <QLocale>

#include <gtest/gtest.h>

#include "FilterProxyModel.h"
#include "ServiceModel.h"
#include "TestSupport.h"

namespace {

// Reads the name role of column 0 row by row in proxy order, so sorting and filtering both show in
// the result.
QStringList listed(const FilterProxyModel& proxy)
{
    QStringList names;
    for (int i = 0; i < proxy.rowCount(); ++i)
        names.append(proxy.data(proxy.index(i, 0), ServiceModel::ServiceNameRole).toString());
    return names;
}

// settings is declared first, so it is built before the model and destroyed after it.
struct KdmProxyTest : ::testing::Test {
    kdmtest::TemporarySettings settings;
    ServiceModel model{nullptr, {}, QStringLiteral("toolhost")};
    FilterProxyModel proxy;
    void SetUp() override
    {
        // Both the filter and the sort work on the service name, which listed() also reads.
        proxy.setSourceModel(&model);
        proxy.setFilterRole(ServiceModel::ServiceNameRole);
        proxy.setSortRole(ServiceModel::ServiceNameRole);
        // Two of the names start with a capital and one with a lower-case letter, so
        // case-sensitive and case-insensitive ordering give different results.
        for (const char* name : {"Panel-b", "Panel-a", "panel-c"})
            model.addService(kdmtest::commandRecord(QString::fromLatin1(name), QStringLiteral("10.0.0.1"),
                                                    QStringLiteral("1")));
    }
};

}  // namespace

TEST_F(KdmProxyTest, SortsByInstanceNameCaseSensitively)
{
    // Under a locale whose collation differs from the code-point order, so a locale-aware proxy would show.
    const QLocale previous;
    // The German locale applies only while the rows are added and listed. It is restored before
    // any assertion runs.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    for (const QString& name : {QStringLiteral("alpha"), QStringLiteral(u"\u00e4rger"), QStringLiteral("Bravo")})
        model.addService(kdmtest::commandRecord(name, QStringLiteral("10.0.0.1"), QStringLiteral("1")));
    const QStringList shown = listed(proxy);
    QLocale::setDefault(previous);

    // By code point: upper case before lower case, and the umlaut after every ASCII letter.
    const QStringList expected = {"Bravo", "Panel-a", "Panel-b", "alpha", "panel-c", QStringLiteral(u"\u00e4rger")};
    EXPECT_EQ(shown, expected) << shown.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(proxy.columnCount(), 5);

    // The names tell the three usual orders apart, so the assertion above can fail.
    QStringList caseInsensitive = expected;
    // Worked example: case-insensitive order gives alpha, Bravo, Panel-a, Panel-b, panel-c, ärger.
    std::sort(caseInsensitive.begin(), caseInsensitive.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    QStringList localeAware = expected;
    const QCollator german(QLocale(QLocale::German, QLocale::Germany));
    // German collation sorts ä like a and ignores case, giving alpha, ärger, Bravo, Panel-a,
    // Panel-b, panel-c.
    std::sort(localeAware.begin(), localeAware.end(), german);
    EXPECT_NE(caseInsensitive, expected);
    EXPECT_NE(localeAware, expected);
    EXPECT_NE(localeAware, caseInsensitive);
}

TEST_F(KdmProxyTest, SortOrderAndNewRows)
{
    proxy.setSortOrder(true);
    // Descending by code point: lower-case 'p' sorts above 'P', so panel-c comes first.
    EXPECT_EQ(listed(proxy), (QStringList{"panel-c", "Panel-b", "Panel-a"}));
    // A row added later is placed at its sorted position without re-sorting by hand, here between
    // Panel-b and Panel-a.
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
