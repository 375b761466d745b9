// What the server shares with its sessions: accounts, settings and the list of open sessions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fineftp/permissions.h>

namespace fineftp::detail {

struct Account {
    std::string password;
    std::string root;  // local folder, UTF-8 bytes
    Permission permissions = Permission::None;
    bool anonymous = false;
};

struct Settings {
    std::size_t max_connections = 100;
    std::size_t max_connections_per_address = 10;
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(300)};
    std::chrono::milliseconds data_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds login_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds failed_login_delay{std::chrono::seconds(1)};
};

class Session;

class ServerContext {
public:
    bool addAccount(const std::string& name, Account account);
    // The account when name and password match; anonymous accounts take any password.
    std::optional<Account> login(const std::string& name, const std::string& password) const;

    Settings settings() const;
    void setMaxConnections(std::size_t n);
    void setMaxConnectionsPerAddress(std::size_t n);
    void setIdleTimeout(std::chrono::milliseconds t);
    void setDataTimeout(std::chrono::milliseconds t);
    void setLoginTimeout(std::chrono::milliseconds t);
    void setFailedLoginDelay(std::chrono::milliseconds t);

    // False once stopping: the caller drops the connection.
    bool registerSession(const std::shared_ptr<Session>& session);
    // Marks the server stopping and hands out the sessions still alive.
    std::vector<std::shared_ptr<Session>> beginStop();
    void allowSessions();

    // Counts a connection from address; false (nothing counted) when that address already has limit
    // connections (0: no limit). Every counted connection is given back with leftFrom.
    bool admitFrom(const std::string& address, std::size_t limit);
    void leftFrom(const std::string& address);

    std::atomic<int> open_connections{0};

private:
    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;
    Settings settings_;
    std::vector<std::weak_ptr<Session>> sessions_;
    std::map<std::string, std::size_t> per_address_;  // open connections of each address that has any
    bool stopping_ = false;
};

}  // namespace fineftp::detail
