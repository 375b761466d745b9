// Style sheet reading and the cascade of the program's sheet over the default sheet.
#include <gtest/gtest.h>

#include <stdexcept>

#include "lumeko/client/StyleSheet.h"

using lumeko::client::StyleCascade;
using lumeko::client::StyleSheet;

// Parsing covers both comment styles, a "*" rule, one rule shared by two classes, a quoted value
// and a bare value with spaces; a class with no rule of its own falls back to "*".
TEST(StyleSheet, ReadsRulesCommentsAndQuotedValues) {
    const auto sheet = StyleSheet::parse(R"(// comment line
# another comment
* { foreground: #e4e7eb; font-size: 14 }
LText, LLabel {
    foreground: #ffffff;
    font-family: "DejaVu Sans; Mono";
    note: a bare text with spaces
}
)");
    EXPECT_EQ(sheet.value("LText", "foreground"), "#ffffff");
    // The quotes are stripped, and the ';' inside them stays part of the value instead of ending
    // the declaration.
    EXPECT_EQ(sheet.value("LLabel", "font-family"), "DejaVu Sans; Mono");
    EXPECT_EQ(sheet.value("LText", "note"), "a bare text with spaces");
    // LText's own rule has no font-size, so the "*" rule supplies it.
    EXPECT_EQ(sheet.value("LText", "font-size"), "14");  // from "*"
    EXPECT_EQ(sheet.value("LButton", "foreground"), "#e4e7eb");
    EXPECT_EQ(sheet.value("LButton", "missing"), std::nullopt);
    // Four keys: foreground, font-family and note from the shared rule, plus font-size from "*";
    // the "*" foreground is shadowed, not counted twice.
    EXPECT_EQ(sheet.values("LLabel").size(), 4u);
}

TEST(StyleSheet, CommentOnlyAndEmptySheetsHaveNoRules) {
    EXPECT_TRUE(StyleSheet::parse("").empty());
    // A sheet holding only comments parses to no rules.
    EXPECT_TRUE(StyleSheet::parse("// the program's own sheet: no rules\n").empty());
    EXPECT_EQ(StyleSheet::parse("# x\n").value("LText", "foreground"), std::nullopt);
}

TEST(StyleSheet, BrokenSheetsNameTheLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Messages with a "line N:" prefix must match that line; the last two cases check only the
    // text after the prefix.
    const Case cases[] = {
        {"LText { foreground: #fff", "line 1: missing '}'"},
        {"LText\n{\n foreground #fff;\n}", "line 3: expected ':'"},
        {"LText { foreground: ; }", "line 1: missing value"},
        {"LText { font: \"open }", "line 1: unterminated quoted value"},
        {"LText { font: \"a\" b; }", "line 1: unexpected text after quoted value"},
        {"foreground: #fff;", "line 1: expected '{'"},
        {"LText, { a: b }", "line 1: bad control class"},
        {"}", "line 1: expected '{'"},
        {"L Text { a: b }", "bad control class"},
        {"LText { a b: c }", "bad key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            StyleSheet::parse(c.text);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            // A substring match, so the real message may carry more text; any exception other than
            // std::invalid_argument escapes and fails the test.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(StyleCascade, ProgramSheetWinsAndClassRulesWinOverStar) {
    const StyleCascade cascade(StyleSheet::parse("* { accent: #111111 } LButton { hover: #222222 }"),
                               StyleSheet::parse("* { accent: #aaaaaa; border: #bbbbbb; foreground: #cccccc }"
                                                 "LButton { hover: #dddddd; foreground: #eeeeee }"));
    EXPECT_EQ(cascade.value("LButton", "hover"), "#222222");       // program's class rule
    // A class rule from the default sheet beats the program's "*" rule, so the rule's class ranks
    // before the sheet it comes from.
    EXPECT_EQ(cascade.value("LButton", "foreground"), "#eeeeee");  // default class rule over program's "*"
    EXPECT_EQ(cascade.value("LButton", "accent"), "#111111");      // program's "*" over default "*"
    EXPECT_EQ(cascade.value("LText", "border"), "#bbbbbb");
    EXPECT_EQ(cascade.value("LText", "foreground"), "#cccccc");
    EXPECT_EQ(cascade.value("LText", "hover"), std::nullopt);
    const auto all = cascade.values("LButton");
    // LButton gets hover and accent from the program's sheet and foreground and border from the
    // default sheet.
    EXPECT_EQ(all.size(), 4u);
    EXPECT_EQ(all.at("hover"), "#222222");
}
