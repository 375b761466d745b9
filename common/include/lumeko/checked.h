// Checked look-ups and conversions that fail with the texts callers and logs
// have always seen ("invalid map<K, T> key" and friends), not libstdc++'s.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace lumeko::checked {

// map.at(key) with the original text.
template <class Map, class Key>
auto& at_key(Map& map, const Key& key) {
    auto it = map.find(key);
    if (it == map.end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}

// vector.at(index) with the original text.
template <class Vector>
auto& at_index(Vector& v, std::size_t index) {
    if (index >= v.size()) throw std::out_of_range("invalid vector subscript");
    return v[index];
}

// std::stoi with the original texts.
inline int stoi(const std::string& text, std::size_t* pos = nullptr, int base = 10) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const int saved = errno;
    errno = 0;
    const long value = std::strtol(begin, &end, base);
    if (end == begin) {
        errno = saved;
        throw std::invalid_argument("invalid stoi argument");
    }
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        errno = saved;
        throw std::out_of_range("stoi argument out of range");
    }
    errno = saved;
    if (pos) *pos = static_cast<std::size_t>(end - begin);
    return static_cast<int>(value);
}

}  // namespace lumeko::checked
