// Reads style sheets and answers which value a control class sees for a key.
#include "lumeko/client/StyleSheet.h"

#include <cctype>
#include <stdexcept>

namespace lumeko::client {
namespace {

// A cursor over the sheet text that counts line breaks as it consumes them, so each error names
// the current line.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return atEnd() ? '\0' : text_[pos_]; }
    char take() {
        // Callers check atEnd first, because take does not test the position.
        const char c = text_[pos_++];
        if (c == '\n') ++line_;
        return c;
    }

    // Blanks, line breaks and comment lines between tokens.
    void skipSpaceAndComments() {
        while (!atEnd()) {
            const char c = peek();
            // Whitespace includes line breaks, so a rule may span several lines.
            if (std::isspace(static_cast<unsigned char>(c))) {
                take();
            } else if (c == '#' || text_.substr(pos_, 2) == "//") {
                while (!atEnd() && peek() != '\n') take();
            } else {
                return;
            }
        }
    }
    // Unlike skipSpaceAndComments, this stops at a line break, because a line end ends a value.
    void skipBlanks() {
        while (peek() == ' ' || peek() == '\t' || peek() == '\r') take();
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw std::invalid_argument("style sheet line " + std::to_string(line_) + ": " + what);
    }

    // Stops before the first stop character and leaves it for the caller to inspect. At the end of
    // the text it returns what was read.
    std::string takeUntil(std::string_view stops) {
        std::string out;
        while (!atEnd() && stops.find(peek()) == std::string_view::npos) out += take();
        return out;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// Names allow letters, digits, '_', '-' and '.': "font-size" passes, "font size" fails. The star
// is accepted only as a selector.
bool isName(const std::string& s, bool allowStar) {
    if (s.empty()) return false;
    if (allowStar && s == "*") return true;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

std::vector<std::string> readSelectors(Reader& in) {
    // The selector list runs up to '{'. Reaching ';', '}' or the end of the text first is a syntax
    // error.
    const std::string text = in.takeUntil("{};");
    if (in.peek() != '{') in.fail("expected '{' after \"" + trim(text) + "\"");
    in.take();
    std::vector<std::string> selectors;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        // Splits at each comma, so "LText, LLabel" gives "LText" and "LLabel". An empty entry, as
        // in "LText,", fails isName.
        const std::string name = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!isName(name, true)) in.fail("bad control class \"" + name + "\"");
        selectors.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return selectors;
}

std::string readValue(Reader& in) {
    in.skipBlanks();
    std::string value;
    // A quoted value ends at the closing quote and may hold ';' and '}'. A line break before the
    // closing quote is an error.
    if (in.peek() == '"') {
        in.take();
        value = in.takeUntil("\"\n");
        if (in.peek() != '"') in.fail("unterminated quoted value");
        in.take();
        in.skipBlanks();
        // After the closing quote only blanks and then ';', '}', a line end or the end of the text
        // may follow.
        if (!in.atEnd() && std::string_view(";}\n").find(in.peek()) == std::string_view::npos)
            in.fail("unexpected text after quoted value");
        return value;
    }
    // An empty quoted value "" is allowed, but an empty unquoted one is not.
    value = trim(in.takeUntil(";}\n"));
    if (value.empty()) in.fail("missing value");
    return value;
}

}  // namespace

StyleSheet StyleSheet::parse(std::string_view text) {
    StyleSheet sheet;
    Reader in(text);
    while (true) {
        in.skipSpaceAndComments();
        if (in.atEnd()) break;
        const auto selectors = readSelectors(in);
        // Creates an empty rule for each selector, so a block with no keys still records the class
        // and makes empty() false.
        for (const auto& s : selectors) sheet.rules_[s];
        while (true) {
            in.skipSpaceAndComments();
            if (in.atEnd()) in.fail("missing '}'");
            if (in.peek() == '}') {
                in.take();
                break;
            }
            // Stray semicolons, such as a trailing ';' before '}', are skipped.
            if (in.peek() == ';') {
                in.take();
                continue;
            }
            const std::string key = trim(in.takeUntil(":;{}\n"));
            if (in.peek() != ':') in.fail("expected ':' after \"" + key + "\"");
            if (!isName(key, false)) in.fail("bad key \"" + key + "\"");
            in.take();
            const std::string value = readValue(in);
            // A repeated key overwrites the earlier value for every class in this selector list.
            for (const auto& s : selectors) sheet.rules_[s][key] = value;
        }
    }
    return sheet;
}

const std::map<std::string, std::string>& StyleSheet::rule(const std::string& styleClass) const {
    // A shared empty map keeps the returned reference valid for classes the sheet lacks.
    static const std::map<std::string, std::string> none;
    const auto it = rules_.find(styleClass);
    return it == rules_.end() ? none : it->second;
}

std::optional<std::string> StyleSheet::value(const std::string& styleClass, const std::string& key) const {
    const auto values = this->values(styleClass);
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, std::string> StyleSheet::values(const std::string& styleClass) const {
    std::map<std::string, std::string> out = rule(styleClass);
    const auto& star = rule("*");
    out.insert(star.begin(), star.end());  // insert keeps what the class set
    return out;
}

std::optional<std::string> StyleCascade::value(const std::string& styleClass, const std::string& key) const {
    const auto values = this->values(styleClass);
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, std::string> StyleCascade::values(const std::string& styleClass) const {
    // For "LText" the order is: program LText rule, default LText rule, program '*' rule, default
    // '*' rule. So a default LText foreground beats a program '*' foreground.
    std::map<std::string, std::string> out;
    // Highest priority first; insert never overwrites.
    for (const auto* rule : {&app_.rule(styleClass), &defaults_.rule(styleClass), &app_.rule("*"), &defaults_.rule("*")})
        out.insert(rule->begin(), rule->end());
    return out;
}

}  // namespace lumeko::client
