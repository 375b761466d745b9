// Style sheets of the themed controls: rules of "key: value" pairs per control class.
//
// Format:
//   // a comment line (also "#" as the first character of a line)
//   * { foreground: #e6e8eb; font-size: 13 }          rules for every control
//   LText, LLabel { foreground: #ffffff; }             rules for the named classes
// A value runs to the next ";", "}" or line end; double quotes keep ";" and "}" in it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumeko::client {

class StyleSheet {
public:
    // Reads a sheet; on a syntax error throws std::invalid_argument with the line number.
    static StyleSheet parse(std::string_view text);

    // The value of a key for a class: the class's own rule, else the "*" rule.
    std::optional<std::string> value(const std::string& styleClass, const std::string& key) const;
    // Every key the class sees, with the class's own rules over the "*" rules.
    std::map<std::string, std::string> values(const std::string& styleClass) const;
    // The class's own rule only (empty when the sheet has none).
    const std::map<std::string, std::string>& rule(const std::string& styleClass) const;
    bool empty() const { return rules_.empty(); }

private:
    std::map<std::string, std::map<std::string, std::string>> rules_;
};

// A program's sheet over the framework's default sheet: the program's sheet wins at
// every level, and class rules of either sheet win over "*" rules of either.
class StyleCascade {
public:
    StyleCascade() = default;
    StyleCascade(StyleSheet app, StyleSheet defaults) : app_(std::move(app)), defaults_(std::move(defaults)) {}

    std::optional<std::string> value(const std::string& styleClass, const std::string& key) const;
    std::map<std::string, std::string> values(const std::string& styleClass) const;

private:
    StyleSheet app_;
    StyleSheet defaults_;
};

}  // namespace lumeko::client
