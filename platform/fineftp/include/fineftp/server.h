// FTP server that hands out files: accounts with a root folder and read/list rights, served on a pool
// of threads. Uploads and changes to files or folders are refused for every account.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <fineftp/permissions.h>

namespace fineftp {

class FtpServerImpl;

class FtpServer {
public:
    // Listens on the given IPv4 or IPv6 address once started; port 0 picks a free port.
    explicit FtpServer(const std::string& address, std::uint16_t port = 21);
    // Listens on every IPv4 address.
    explicit FtpServer(std::uint16_t port = 21);
    ~FtpServer();

    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;
    FtpServer(FtpServer&&) noexcept;
    FtpServer& operator=(FtpServer&&) noexcept;

    // Adds an account whose FTP root is local_root_path (UTF-8). False when the name is empty or taken.
    // The folder need not exist yet: every request looks it up again. Of the rights only FileRead and
    // DirList count; STOR/APPE get 553 and DELE, MKD, RMD, RNFR and RNTO get 550 even with Permission::All.
    bool addUser(const std::string& username, const std::string& password, const std::string& local_root_path,
                 Permission permissions);
    // Adds the account "anonymous" (also reached as "ftp") that takes any password.
    bool addUserAnonymous(const std::string& local_root_path, Permission permissions);

    // Opens the port and serves on thread_count threads (at least one). False when the port cannot be
    // opened or the server already runs.
    bool start(std::size_t thread_count = 1);
    // Closes the port and every connection (running transfers end) and joins the threads.
    void stop();

    int getOpenConnectionCount();
    // The port listened on (the chosen one when constructed with 0) once started; else the configured one.
    std::uint16_t getPort();
    std::string getAddress();
    // Threads serving while started (what start made of its thread_count); 0 when not running.
    std::size_t getThreadCount();

    // Settings; they take effect for connections accepted after the call.
    // Most control connections served at once (0: no limit); further ones get 421 and are closed. Default 100.
    void setMaxConnections(std::size_t max_connections);
    // Most control connections served at once from one client address (0: no limit); further ones get
    // 421 and are closed, so that one address cannot take every place. Default 10.
    void setMaxConnectionsPerAddress(std::size_t max_connections);
    // A control connection without a command for this long (and no transfer running) is closed. Default 300 s.
    void setIdleTimeout(std::chrono::milliseconds timeout);
    // Longest wait for the data connection, and longest stall of a running transfer. Default 60 s.
    void setDataTimeout(std::chrono::milliseconds timeout);
    // A control connection that has not logged in this long after connecting is closed. Default 30 s.
    void setLoginTimeout(std::chrono::milliseconds timeout);
    // A failed log-in is answered only after this pause (the connection's other commands wait, other
    // connections do not); the third failure on a connection closes it. Default 1 s.
    void setFailedLoginDelay(std::chrono::milliseconds delay);

private:
    std::unique_ptr<FtpServerImpl> impl_;
};

}  // namespace fineftp
