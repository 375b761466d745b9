// The keyword server's upgrade request parser on its own: what it takes of the bytes it is given
// (the head, however it is split, and nothing behind it) and what it refuses.
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "KeywordSocketServer.h"
#include "UpgradeRequest.h"

namespace {

using lumeko::server::detail::kMaxRequestBytes;
using lumeko::server::detail::UpgradeRequest;

const std::string kHead =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
const std::string kFrame("\x81\x82\x11\x22\x33\x44\x79\x4b", 8);  // a masked text frame "hi"

// The bytes behind the head are handed back (not taken), wherever the head is split: the head
// and a frame come as two pieces, the first ending at each byte of the head.
TEST(UpgradeRequest, HandsBackTheBytesBehindTheHead) {
    const std::string bytes = kHead + kFrame;
    for (std::size_t split = 1; split <= kHead.size(); ++split) {
        UpgradeRequest request;
        std::size_t taken = request.consume(bytes.data(), split);
        if (split < kHead.size()) {
            EXPECT_EQ(taken, split);
            EXPECT_FALSE(request.ready());
            taken += request.consume(bytes.data() + split, bytes.size() - split);
        }
        ASSERT_TRUE(request.ready()) << "split at " << split;
        EXPECT_EQ(taken, kHead.size()) << "split at " << split;
        EXPECT_EQ(request.get_header("Sec-WebSocket-Version"), "13");
    }
}

// A request longer than the limit is refused as the server refuses one before reading it: 400.
TEST(UpgradeRequest, LongerThanTheLimitIsABadRequest) {
    UpgradeRequest request;
    const std::string endless = "GET / HTTP/1.1\r\nX-Filler: " + std::string(kMaxRequestBytes, 'f');
    try {
        request.consume(endless.data(), endless.size());
        FAIL() << "taken";
    } catch (const websocketpp::http::exception& e) {
        EXPECT_EQ(e.m_error_code, websocketpp::http::status_code::bad_request);
        EXPECT_EQ(e.m_error_msg, "Bad Request");
    }
}

}  // namespace
