// The upgrade request as websocketpp takes it, read by a parser of the server's own, and what
// the server looks at in a complete request before websocketpp reads it.
#pragma once

#include <cstddef>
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

// True when the complete request head is a WebSocket upgrade of version 0 (an empty or missing
// Sec-WebSocket-Version reads as 0): that draft's client sends 8 bytes behind the head, which the
// server refuses before the answer, so no such request can be taken.
bool asksVersionZero(const std::string& head);

}  // namespace lumeko::server::detail
