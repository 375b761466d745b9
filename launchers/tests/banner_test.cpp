// The start banner: the product word over five lines, drawn evenly (no gap splits it).
#include <algorithm>

#include <QStringList>
#include <gtest/gtest.h>

#include "Banner.h"

namespace {

TEST(Banner, FiveLinesWithoutAGapInsideTheWord) {
    const QStringList lines = zantero::bannerArt().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 5);
    qsizetype width = 0;
    for (const QString& line : lines) {
        EXPECT_FALSE(line.endsWith(QLatin1Char(' '))) << line.toStdString();
        width = std::max(width, line.size());
    }
    auto blank = [&lines](qsizetype column) {
        return std::all_of(lines.begin(), lines.end(), [column](const QString& line) {
            return column >= line.size() || line.at(column) == QLatin1Char(' ');
        });
    };
    qsizetype first = 0;
    while (first < width && blank(first)) ++first;
    EXPECT_EQ(first, 0);  // the drawing starts at the left edge
    for (qsizetype column = first; column < width; ++column)
        EXPECT_FALSE(blank(column)) << "blank column " << column << " splits the word";
}

}  // namespace
