// The upgrade request as websocketpp takes it, read by a parser of the server's own, and what
// the server looks at in a complete request before websocketpp reads it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <websocketpp/http/request.hpp>

namespace lumeko::server::detail {

// websocketpp's request, read by a parser of its own: websocketpp's refuses a head of more than
// 16,000 bytes, counting one more for each line, so requests shorter than the server takes
// (their length was looked at before they are read) would be refused. A request refused while
// it is read is answered with its status's reason phrase (websocketpp would send none).
class UpgradeRequest : public websocketpp::http::parser::request {
public:
    // Takes the bytes that belong to the request and returns how many: what follows its end is
    // left to the caller. Throws websocketpp::http::exception, with the status and its reason
    // phrase, for a request it refuses.
    std::size_t consume(const char* buffer, std::size_t length);
    bool ready() const { return ready_; }

private:
    std::size_t take(const char* buffer, std::size_t length);
    void parseHead();

    std::string head_;
    bool ready_ = false;
};

// The WebSocket version a complete upgrade request head asks for, as websocketpp reads it (0 for
// an empty or missing Sec-WebSocket-Version, -1 for one that is not a number); none when the
// bytes do not begin with a complete WebSocket upgrade request. What follows the head is left.
std::optional<int> upgradeVersion(const std::string& bytes);

}  // namespace lumeko::server::detail
