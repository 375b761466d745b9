// Reads an upgrade request for websocketpp: the head up to its blank line, however many lines it
// has, within the server's limit, and nothing behind it.
#include "UpgradeRequest.h"

#include <algorithm>

#include <websocketpp/http/constants.hpp>
#include <websocketpp/processors/processor.hpp>

#include "KeywordSocketServer.h"

namespace lumeko::server::detail {

namespace {

using HttpError = websocketpp::http::exception;
using Status = websocketpp::http::status_code::value;

constexpr char kLineEnd[] = "\r\n";

void refuse(const char* why, Status status) { throw HttpError(why, status); }

}  // namespace

std::size_t UpgradeRequest::consume(const char* buffer, std::size_t length) {
    try {
        return take(buffer, length);
    } catch (const HttpError& e) {
        if (!e.m_error_msg.empty()) throw;
        throw HttpError(e.m_msg, e.m_error_code, websocketpp::http::status_code::get_string(e.m_error_code),
                        e.m_body);
    }
}

std::size_t UpgradeRequest::take(const char* buffer, std::size_t length) {
    if (ready_) return 0;
    if (m_body_bytes_needed > 0) {
        const std::size_t used = process_body(buffer, length);
        ready_ = body_ready();
        return used;
    }
    const std::size_t before = head_.size();
    head_.append(buffer, length);
    const auto end = head_.find("\r\n\r\n", before < 3 ? 0 : before - 3);
    if (end == std::string::npos || end + 4 > kMaxRequestBytes) {
        // Answered as the server answers a request too long to be read at all.
        if (head_.size() > kMaxRequestBytes)
            refuse("Request longer than the limit", websocketpp::http::status_code::bad_request);
        return length;
    }
    head_.resize(end + 2);  // each line with its line end
    std::size_t used = end + 4 - before;
    parseHead();
    head_ = std::string();
    if (get_method().empty() || get_header("Host").empty())
        refuse("Incomplete Request", websocketpp::http::status_code::bad_request);
    if (prepare_body()) {
        used += process_body(buffer + used, length - used);
        ready_ = body_ready();
    } else {
        ready_ = true;
    }
    return used;
}

// The request line (method, target, version) and the header lines, as websocketpp reads them.
void UpgradeRequest::parseHead() {
    auto begin = head_.begin();
    bool first = true;
    for (auto end = begin; (end = std::search(begin, head_.end(), kLineEnd, kLineEnd + 2)) != head_.end();
         begin = end + 2) {
        if (!first) {
            process_header(begin, end);
            continue;
        }
        first = false;
        const auto methodEnd = std::find(begin, end, ' ');
        if (methodEnd == end) refuse("Invalid request line", websocketpp::http::status_code::bad_request);
        const auto targetEnd = std::find(methodEnd + 1, end, ' ');
        if (targetEnd == end) refuse("Invalid request line", websocketpp::http::status_code::bad_request);
        set_method(std::string(begin, methodEnd));
        set_uri(std::string(methodEnd + 1, targetEnd));
        set_version(std::string(targetEnd + 1, end));
    }
}

std::optional<int> upgradeVersion(const std::string& bytes) {
    UpgradeRequest request;
    try {
        request.consume(bytes.data(), bytes.size());
    } catch (const HttpError&) {
        return std::nullopt;  // websocketpp refuses it as it reads it
    }
    if (!request.ready() || !websocketpp::processor::is_websocket_handshake(request)) return std::nullopt;
    return websocketpp::processor::get_websocket_version(request);
}

}  // namespace lumeko::server::detail
