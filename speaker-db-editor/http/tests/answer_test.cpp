// Requests and their answers, from real clients (Python's http.client, raw sockets
// and curl) to a running server over a scratch document root.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "HttpFileServer.h"
#include "http_test_support.h"

using lumeko::services::HttpFileServer;

namespace {

std::string hexOf(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// What http_peer.py's "request" mode printed, taken apart.
struct Answer {
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;
    std::string bodyHex;
};

Answer parse(const std::vector<std::string>& lines) {
    Answer a;
    for (const auto& l : lines) {
        if (l.rfind("STATUS ", 0) == 0) {
            std::istringstream in(l.substr(7));
            in >> a.status;
            std::getline(in >> std::ws, a.reason);
        } else if (l.rfind("HEADER ", 0) == 0) {
            const auto colon = l.find(": ", 7);
            a.headers[l.substr(7, colon - 7)] = l.substr(colon + 2);
        } else if (l.rfind("BODY ", 0) == 0) {
            a.bodyHex = l.substr(5);
        }
    }
    return a;
}

class AnswerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("www/index.html", "<p>index</p>");
        dir.write("www/style.CSS", "p { color: red }");
        dir.write("www/data.json", "{\"a\": 1}");
        dir.write("www/a b.txt", "space");
        dir.write("www/a..b.txt", "points");
        dir.write("www/dir.d/file", "no extension");
        dir.write("www/sub/page.txt", "page");
        dir.write("outside.txt", "secret");
        std::filesystem::create_symlink(dir.path() / "outside.txt", dir.path() / "www/escape.txt");
        ASSERT_EQ(mkfifo((dir.path() / "www/fifo").c_str(), 0600), 0);
        unixSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socketPath = (dir.path() / "www/socket").string();
        ASSERT_LT(socketPath.size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, socketPath.c_str());
        ASSERT_EQ(bind(unixSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(unixSocket, 1), 0);
        server = std::make_unique<HttpFileServer>("127.0.0.1", 0, (dir.path() / "www").string());
        server->start();
        port = std::to_string(server->local_port());
        ASSERT_NE(port, "0");
    }
    void TearDown() override {
        server.reset();
        if (unixSocket >= 0) close(unixSocket);
    }

    Answer ask(const std::string& method, const std::string& target) {
        return parse(httptest::peer({"request", "--port", port, "--method", method, "--target", target}));
    }

    httptest::TempDir dir;
    std::unique_ptr<HttpFileServer> server;
    std::string port;
    int unixSocket = -1;
};

}  // namespace

TEST_F(AnswerTest, StatusesBodiesAndTypes) {
    struct Case {
        std::string method, target;
        int status;
        std::string reason, body, type;
    };
    const std::string notFound = "' was not found.";
    const std::vector<Case> cases{
        {"GET", "/", 200, "OK", "<p>index</p>", "text/html"},
        {"GET", "/style.CSS", 200, "OK", "p { color: red }", "text/css"},
        {"GET", "/dir.d/file", 200, "OK", "no extension", "application/text"},
        {"GET", "/data.json?v=2", 200, "OK", "{\"a\": 1}", "application/json"},
        {"GET", "/a%20b.txt?x=%zz", 200, "OK", "space", "text/plain"},
        {"GET", "/data.json?x=..", 200, "OK", "{\"a\": 1}", "application/json"},  // the query names no file
        {"GET", "/sub/page.txt", 200, "OK", "page", "text/plain"},
        {"OPTIONS", "/", 400, "Bad Request", "Unknown HTTP-method", "text/html"},
        {"POST", "/", 400, "Bad Request", "Unknown HTTP-method", "text/html"},
        {"GET", "/a..b.txt", 400, "Bad Request", "Illegal request-target", "text/html"},
        {"GET", "/../outside.txt", 400, "Bad Request", "Illegal request-target", "text/html"},
        {"GET", "/%2e%2e/outside.txt", 400, "Bad Request", "Illegal request-target", "text/html"},
        {"GET", "/%zz", 400, "Bad Request", "Illegal request-target", "text/html"},
        {"GET", "noslash", 400, "Bad Request", "Illegal request-target", "text/html"},
        {"GET", "/missing.txt?q=1", 404, "Not Found", "The resource '/missing.txt?q=1" + notFound, "text/html"},
        {"GET", "/<b>x</b>", 404, "Not Found", "The resource '/&lt;b&gt;x&lt;/b&gt;" + notFound, "text/html"},
        {"GET", "/escape.txt", 404, "Not Found", "The resource '/escape.txt" + notFound, "text/html"},
        {"GET", "/" + (dir.path() / "outside.txt").string(), 404, "Not Found",
         "The resource '/" + (dir.path() / "outside.txt").string() + notFound, "text/html"},
        {"GET", "/sub", 404, "Not Found", "The resource '/sub" + notFound, "text/html"},
        {"GET", "/fifo", 404, "Not Found", "The resource '/fifo" + notFound, "text/html"},
        {"GET", "/socket", 404, "Not Found", "The resource '/socket" + notFound, "text/html"},
        {"GET", "/index.html/x", 500, "Internal Server Error", "An error occurred: 'Not a directory'", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Answer a = ask(c.method, c.target);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.reason, c.reason);
        EXPECT_EQ(a.bodyHex, hexOf(c.body));
        EXPECT_EQ(a.headers["content-type"], c.type);
        EXPECT_EQ(a.headers["content-length"], std::to_string(c.body.size()));
        EXPECT_EQ(a.headers["server"], "Boost.Beast HTTP Server");
        EXPECT_EQ(a.headers["connection"], "close");
        // Only a file sent with GET carries the cross-origin fields.
        const bool cors = c.status == 200;
        EXPECT_EQ(a.headers.count("access-control-allow-origin"), cors ? 1u : 0u);
        if (cors) {
            EXPECT_EQ(a.headers["access-control-allow-origin"], "*");
            EXPECT_EQ(a.headers["access-control-allow-methods"], "GET, HEAD, OPTIONS");
            EXPECT_EQ(a.headers["access-control-allow-headers"], "Content-Type");
        }
    }
}

// Files are served, nothing is taken in: a request that announces a body is answered as
// soon as its head is complete, without waiting for a byte of the body, and the
// connection closes. So is one whose body length is unclear or given more than once.
TEST_F(AnswerTest, RequestsThatAnnounceABodyAreRefusedWithoutWaitingForIt) {
    struct Case {
        std::string method, fields, statusLine, body;
    };
    const std::string ok = "HTTP/1.1 200 OK", tooLarge = "HTTP/1.1 413 Payload Too Large",
                      bad = "HTTP/1.1 400 Bad Request";
    const std::string refused = "Request bodies are not accepted", illegal = "Illegal request-body";
    const std::vector<Case> cases{
        {"GET", "", ok, "{\"a\": 1}"},
        {"GET", "Content-Length: 0\r\n", ok, "{\"a\": 1}"},
        {"GET", "Content-Length: 000\r\n", ok, "{\"a\": 1}"},
        {"GET", "Content-Length: 1\r\n", tooLarge, refused},
        {"GET", "Content-Length: 1000000\r\n", tooLarge, refused},
        {"GET", "Content-Length: 1048576\r\n", tooLarge, refused},
        {"GET", "Content-Length: 1048577\r\n", tooLarge, refused},
        {"GET", "Content-Length: 2000000\r\n", tooLarge, refused},
        {"GET", "Content-Length: 1000000000000\r\n", tooLarge, refused},
        {"GET", "Content-Length: 18446744073709551615\r\n", tooLarge, refused},  // the largest of 64 bits
        // Beyond 64 bits a length of digits alone is still a body, and a large one.
        {"GET", "Content-Length: 18446744073709551616\r\n", tooLarge, refused},
        {"GET", "Content-Length: 99999999999999999999\r\n", tooLarge, refused},
        {"GET", "Content-Length:  " + std::string(200, '9') + " \r\n", tooLarge, refused},
        {"GET", "Host: y\r\ncontent-LENGTH: 99999999999999999999\r\nAccept: */*\r\n", tooLarge, refused},
        {"GET", "Content-Length: 0000000000000000000000000000001\r\n", tooLarge, refused},
        {"GET", "Content-Length: 0000000000000000000000000000000\r\n", ok, "{\"a\": 1}"},
        {"POST", "Content-Length: 5\r\n", tooLarge, refused},
        {"POST", "Content-Length: 0\r\n", bad, "Unknown HTTP-method"},
        {"GET", "Content-Length: abc\r\n", bad, illegal},
        {"GET", "Content-Length: -1\r\n", bad, illegal},
        {"GET", "Content-Length: +1\r\n", bad, illegal},
        {"GET", "Content-Length: 1e3\r\n", bad, illegal},
        {"GET", "Content-Length: 99999999999999999999x\r\n", bad, illegal},
        {"GET", "Content-Length: 99999999999999999999, 5\r\n", bad, illegal},
        {"GET", "Content-Length: 99999999999999999999\r\n 5\r\n", bad, illegal},  // a folded value
        {"GET", "Content-Length: 99999999999999999999\r\nContent-Length: 99999999999999999999\r\n", bad, illegal},
        {"GET", "Content-Length: 5\r\nContent-Length: 99999999999999999999\r\n", bad, illegal},
        {"GET", "Content-Length: 99999999999999999999\r\nTransfer-Encoding: chunked\r\n", bad, illegal},
        {"GET", "Transfer-Encoding: gzip\r\nContent-Length: 99999999999999999999\r\n", bad, illegal},
        {"GET", "Transfer-Encoding: chunked\r\n", bad, illegal},
        {"GET", "Transfer-Encoding: gzip\r\n", bad, illegal},
        {"GET", "Transfer-Encoding: gzip, chunked\r\n", bad, illegal},
        {"GET", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", bad, illegal},
        {"GET", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", bad, illegal},
        {"GET", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", bad, illegal},
        {"GET", "Content-Length: 0\r\nContent-Length: 0\r\n", bad, illegal},
        {"GET", "Content-Length: 5\r\nContent-Length: 5\r\n", bad, illegal},
        {"GET", "Content-Length: 5\r\nContent-Length: 6\r\n", bad, illegal},
        {"GET", "Content-Length: 0, 0\r\n", bad, illegal},
    };
    const auto escaped = [](std::string text) {
        for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 4) text.replace(at, 2, "\\r\\n");
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.fields);
        const auto start = std::chrono::steady_clock::now();
        const auto lines = httptest::peer(
            {"raw", "--port", port, "--data", escaped(c.method + " /data.json HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n")});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "waited for the body";
        std::string data;
        for (const auto& l : lines)
            if (l.rfind("DATA ", 0) == 0) data = l.substr(5);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "RESPONSES 1"), lines.end()) << ::testing::PrintToString(lines);
        EXPECT_EQ(data.substr(0, hexOf(c.statusLine + "\r\n").size()), hexOf(c.statusLine + "\r\n"));
        EXPECT_EQ(data.substr(data.size() - std::min(data.size(), hexOf("\r\n\r\n" + c.body).size())),
                  hexOf("\r\n\r\n" + c.body));
        if (c.statusLine != ok) {
            EXPECT_NE(data.find(hexOf("Content-Type: text/html\r\n")), std::string::npos);
            EXPECT_NE(data.find(hexOf("Connection: close\r\n")), std::string::npos);
        }
    }
}

// A body sent at once behind a refused head is never read as a request, and it does not
// cost the client its answer: the connection ends without a reset.
TEST_F(AnswerTest, ABodySentAtOnceBehindARefusedHeadDoesNotLoseTheAnswer) {
    struct Case {
        std::string fields;
        int bodyBytes;
        std::string statusLine;
    };
    const std::vector<Case> cases{
        {"Content-Length: 1000000\\r\\n", 1000000, "HTTP/1.1 413 Payload Too Large"},
        {"Content-Length: 12000000\\r\\n", 12000000, "HTTP/1.1 413 Payload Too Large"},
        {"Transfer-Encoding: chunked\\r\\n", 6000000, "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        const auto lines = httptest::peer({"raw", "--port", port, "--data",
                                           "POST /data.json HTTP/1.1\\r\\nHost: x\\r\\n" + c.fields + "\\r\\n",
                                           "--extra", std::to_string(c.bodyBytes)});
        std::string data;
        for (const auto& l : lines)
            if (l.rfind("DATA ", 0) == 0) data = l.substr(5);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("ERROR", 0) == 0; }),
                  0)
            << ::testing::PrintToString(lines);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "RESPONSES 1"), lines.end()) << ::testing::PrintToString(lines);
        EXPECT_EQ(data.rfind(hexOf(c.statusLine + "\r\n"), 0), 0u);
    }
}

// Bytes that come after the head while a large answer is on its way (a stray line end, a
// second request) are never read as a request, and the answer still arrives whole: the
// server does not close with them unread, which would reset the connection and throw
// away what the client had not yet received.
TEST_F(AnswerTest, BytesAfterTheHeadDoNotCutALargeAnswerShort) {
    std::string content(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 151) ^ (i >> 11));
    dir.write("www/big.bin", content);
    for (const std::string more : {"\\r\\n", "GET /data.json HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n"}) {
        SCOPED_TRACE(more);
        const auto out = dir.path() / "answer.bin";
        const auto lines = httptest::peer({"more-after-head", "--port", port, "--target", "/big.bin", "--data", more,
                                           "--out", out.string()});
        std::ifstream in(out, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::printf("%s\n", ::testing::PrintToString(lines).c_str());
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("ERROR", 0) == 0; }),
                  0)
            << ::testing::PrintToString(lines);
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        const auto bodyAt = got.find("\r\n\r\n");
        ASSERT_NE(bodyAt, std::string::npos);
        // Byte for byte, and nothing after it: the second request gets no answer.
        EXPECT_EQ(got.size() - bodyAt - 4, content.size());
        EXPECT_TRUE(got.compare(bodyAt + 4, std::string::npos, content) == 0);
    }
}

TEST_F(AnswerTest, HeadGivesTheLengthWithoutBodyOrCrossOriginFields) {
    Answer a = ask("HEAD", "/data.json");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-length"], "8");
    EXPECT_EQ(a.headers["content-type"], "application/json");
    EXPECT_EQ(a.bodyHex, "");
    EXPECT_EQ(a.headers.count("access-control-allow-origin"), 0u);

    // On the wire: the header alone, and the connection closes.
    const auto raw = httptest::peer({"raw", "--port", port, "--data", "HEAD /data.json HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n"});
    const std::string data = [&] {
        for (const auto& l : raw)
            if (l.rfind("DATA ", 0) == 0) return l.substr(5);
        return std::string();
    }();
    EXPECT_EQ(data.size() % 2, 0u);
    EXPECT_EQ(data.substr(data.size() - 8), hexOf("\r\n\r\n"));
}

TEST_F(AnswerTest, CurlSeesTheVersionItSpokeAndConnectionClose) {
    const auto one = httptest::curl({"-i", "http://127.0.0.1:" + port + "/sub/page.txt"});
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one[0], "HTTP/1.1 200 OK");
    EXPECT_NE(std::find(one.begin(), one.end(), "Connection: close"), one.end());
    EXPECT_EQ(one.back(), "page");

    const auto old = httptest::curl({"-i", "-0", "http://127.0.0.1:" + port + "/sub/page.txt"});
    ASSERT_FALSE(old.empty());
    EXPECT_EQ(old[0], "HTTP/1.0 200 OK");
    EXPECT_NE(std::find(old.begin(), old.end(), "Connection: close"), old.end());
}

TEST_F(AnswerTest, OneRequestPerConnection) {
    const auto lines = httptest::peer({"raw", "--port", port, "--data",
                                       "GET /data.json HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n"
                                       "GET /data.json HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n"});
    EXPECT_NE(std::find(lines.begin(), lines.end(), "RESPONSES 1"), lines.end()) << ::testing::PrintToString(lines);
}

TEST_F(AnswerTest, LargeFileArrivesWhole) {
    std::string content(5 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
    dir.write("www/big.bin", content);
    const auto out = dir.path() / "download.bin";
    const auto lines = httptest::curl({"-o", out.string(), "http://127.0.0.1:" + port + "/big.bin"});
    std::ifstream in(out, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), content.size()) << ::testing::PrintToString(lines);
    EXPECT_TRUE(got == content);
}

TEST(AnswerEmptyRoot, ServesNothing) {
    httptest::TempDir dir;
    dir.write("file.txt", "anything");
    HttpFileServer server("127.0.0.1", 0, "");
    server.start();
    const std::string port = std::to_string(server.local_port());
    for (const std::string& target : {(dir.path() / "file.txt").string(), std::string("/etc/hostname"),
                                     std::string("/")}) {
        const auto lines = httptest::peer({"request", "--port", port, "--target", target});
        EXPECT_NE(std::find(lines.begin(), lines.end(), "STATUS 404 Not Found"), lines.end()) << target;
    }
}
