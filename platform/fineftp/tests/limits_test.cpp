// Connection limits (in all and per address), idle and data time-outs, start failures, and stop()
// while transfers run.
#include "peer_support.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace ftptest {
namespace {

std::string greeting(asio::ip::tcp::socket& socket) {
    asio::streambuf buf;
    boost::system::error_code ec;
    asio::read_until(socket, buf, '\n', ec);
    return std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
}

class LimitTest : public FtpFixture {
protected:
    void configure(fineftp::FtpServer& s) override {
        s.setMaxConnections(2);
        s.setDataTimeout(std::chrono::milliseconds(400));
    }
    ProcessResult python(const std::vector<std::string>& extra) {
        std::vector<std::string> args{"/usr/bin/python3", FTP_PEER_SCRIPT};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }
};

TEST_F(LimitTest, ConnectionsOverTheLimitGet421) {
    asio::io_context io;
    asio::ip::tcp::socket a(io), b(io), c(io);
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    a.connect(ep);
    EXPECT_EQ(greeting(a).substr(0, 4), "220 ");
    b.connect(ep);
    EXPECT_EQ(greeting(b).substr(0, 4), "220 ");
    EXPECT_EQ(server->getOpenConnectionCount(), 2);
    c.connect(ep);
    EXPECT_EQ(greeting(c).substr(0, 4), "421 ");
    EXPECT_EQ(server->getOpenConnectionCount(), 2);
    a.close();
    b.close();
    EXPECT_TRUE(waitFor([&] { return server->getOpenConnectionCount() == 0; }));
}

TEST_F(LimitTest, FtplibSeesTheLimitAndTheFreedPlace) {
    const auto r = python({"limit", std::to_string(port), root.string(), "2"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST_F(LimitTest, IdleConnectionIsClosed) {
    server->setIdleTimeout(std::chrono::milliseconds(400));
    const auto r = python({"idle", std::to_string(port), root.string(), "3"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(waitFor([&] { return server->getOpenConnectionCount() == 0; }));
}

TEST_F(LimitTest, UnusedPassivePortTimesOut) {
    const auto r = python({"data-timeout", std::to_string(port), root.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Password guessers on one address (127.0.0.2) open connections until the server refuses them; a
// client on another address (127.0.0.1) must still get in and be served.
struct PerAddressCase {
    const char* name;
    std::size_t global;       // 0: left at its default
    long per_address;         // -1: left at its default
    int guessers;
    int guessers_served;      // connections from the guessers' address that get 220
    bool good_client_served;  // false: every place is taken
};

class PerAddressLimitTest : public FtpFixture, public ::testing::WithParamInterface<PerAddressCase> {
protected:
    // Guessers are slowed down as in the field: a failed log-in is answered after a second.
    PerAddressLimitTest() { quick_login_failures = false; }
    void configure(fineftp::FtpServer& s) override {
        s.setLoginTimeout(std::chrono::minutes(10));  // the guessers stay however slow the machine
        if (GetParam().global != 0)
            s.setMaxConnections(GetParam().global);
        if (GetParam().per_address >= 0)
            s.setMaxConnectionsPerAddress(static_cast<std::size_t>(GetParam().per_address));
    }
    // Connects from 127.0.0.2; true when greeted with 220 (and then tries a password), false on 421.
    bool guess(asio::ip::tcp::socket& socket, int n) {
        socket.open(asio::ip::tcp::v4());
        socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
        socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        const std::string hello = greeting(socket);
        EXPECT_TRUE(hello.substr(0, 4) == "220 " || hello.substr(0, 4) == "421 ") << hello;
        if (hello.substr(0, 4) != "220 ")
            return false;
        const std::string login = "USER kovbelin\r\nPASS guess" + std::to_string(n) + "\r\n";
        asio::write(socket, asio::buffer(login));
        return true;
    }
};

TEST_P(PerAddressLimitTest, OneAddressCannotTakeEveryPlace) {
    const auto& c = GetParam();
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> guessers;
    int served = 0;
    std::size_t first_served = 0;
    for (int i = 0; i < c.guessers; ++i) {
        guessers.push_back(std::make_unique<asio::ip::tcp::socket>(io));
        if (guess(*guessers.back(), i) && served++ == 0)
            first_served = guessers.size() - 1;
    }
    EXPECT_EQ(served, c.guessers_served);
    EXPECT_TRUE(waitFor([&] { return server->getOpenConnectionCount() == c.guessers_served; }));

    // The good client, from 127.0.0.1: greeted, and served a download.
    asio::ip::tcp::socket good(io);
    good.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    EXPECT_EQ(greeting(good).substr(0, 4), c.good_client_served ? "220 " : "421 ");
    good.close();
    if (c.good_client_served) {
        EXPECT_TRUE(waitFor([&] { return server->getOpenConnectionCount() == c.guessers_served; }));
        const auto r = run({"curl", "-sS", "--max-time", "30", url("/hello.txt")});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "Hello, panel!\n");
    }

    // A place given up by the guessers' address can be taken from there again, and only that one.
    if (served > 0 && served < c.guessers) {
        guessers[first_served]->close();
        EXPECT_TRUE(waitFor([&] { return server->getOpenConnectionCount() == c.guessers_served - 1; }));
        asio::ip::tcp::socket again(io), over(io);
        EXPECT_TRUE(guess(again, -1));
        EXPECT_FALSE(guess(over, -2));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PerAddressLimitTest,
    ::testing::Values(PerAddressCase{"Defaults", 0, -1, 100, 10, true},
                      PerAddressCase{"Three", 0, 3, 20, 3, true},
                      // 0 lifts the limit per address: the limit in all is what remains.
                      PerAddressCase{"NoLimitPerAddress", 12, 0, 20, 12, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FtpServerStart, FailsOnAPortInUseAndOnABadAddress) {
    fineftp::FtpServer first("127.0.0.1", 0);
    ASSERT_TRUE(first.start(1));
    EXPECT_FALSE(first.start(1)) << "already running";
    fineftp::FtpServer second("127.0.0.1", first.getPort());
    EXPECT_FALSE(second.start(1));
    EXPECT_EQ(second.getPort(), first.getPort());
    fineftp::FtpServer bad("not an address", 0);
    EXPECT_FALSE(bad.start(1));
    first.stop();
    first.stop();  // a second stop does nothing
}

TEST(FtpServerStart, AccountsNeedFreshNames) {
    fineftp::FtpServer s("127.0.0.1", 0);
    EXPECT_TRUE(s.addUser("a", "p", "/nonexistent", fineftp::Permission::ReadOnly));
    EXPECT_FALSE(s.addUser("a", "q", "/tmp", fineftp::Permission::ReadOnly));
    EXPECT_FALSE(s.addUser("", "q", "/tmp", fineftp::Permission::ReadOnly));
    EXPECT_TRUE(s.addUserAnonymous("/tmp", fineftp::Permission::ReadOnly));
    EXPECT_FALSE(s.addUserAnonymous("/tmp", fineftp::Permission::ReadOnly));
    EXPECT_FALSE(s.addUser("anonymous", "x", "/tmp", fineftp::Permission::ReadOnly));
}

class StopTest : public FtpFixture {};

TEST_F(StopTest, StopWhileDownloadsRunThenServeAgain) {
    // Slow downloads keep their transfers running while the server stops.
    const std::string huge = patternBytes(64 * 1024 * 1024, 3);
    writeFile(root / "huge.bin", huge);
    std::vector<int> pids;
    for (int i = 0; i < 4; ++i) {
        std::vector<std::string> args{"curl", "-sS", "--limit-rate", "2M", "-o",
                                      (work / ("huge" + std::to_string(i))).string(), url("/huge.bin")};
        if (i % 2)
            args.insert(args.begin() + 2, {"-P", "-"});
        pids.push_back(spawn(args, work / ("curl" + std::to_string(i) + ".out")));
    }
    EXPECT_TRUE(waitFor([&] {
        for (int i = 0; i < 4; ++i) {
            std::error_code ec;
            if (fs::file_size(work / ("huge" + std::to_string(i)), ec) < 100000 || ec)
                return false;
        }
        return true;
    }));
    EXPECT_EQ(server->getOpenConnectionCount(), 4);
    server->stop();
    EXPECT_EQ(server->getOpenConnectionCount(), 0);
    for (int pid : pids)
        EXPECT_NE(waitExit(pid), 0) << "a download cut short must fail";

    // The same object starts again.
    ASSERT_TRUE(server->start(2));
    port = server->getPort();
    const auto r = run({"curl", "-sS", "--max-time", "30", url("/hello.txt")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Hello, panel!\n");
}

TEST_F(StopTest, DestroyingARunningServerWithClientsConnected) {
    asio::io_context io;
    asio::ip::tcp::socket a(io);
    a.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    EXPECT_EQ(greeting(a).substr(0, 4), "220 ");
    server.reset();
    boost::system::error_code ec;
    char byte;
    a.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "the connection is closed";
}

}  // namespace
}  // namespace ftptest
