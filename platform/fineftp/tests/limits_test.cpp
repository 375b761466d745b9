// Connection limit, idle and data time-outs, start failures, and stop() while transfers run.
#include "peer_support.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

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
