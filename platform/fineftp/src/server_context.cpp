// Accounts, settings, the session registry and the connections per address, guarded by one mutex.
#include "server_context.h"

#include <algorithm>

namespace fineftp::detail {

namespace {

// Compares without leaving the position of the first difference in the timing.
bool sameSecret(const std::string& a, const std::string& b) {
    // A length mismatch makes the comparison fail from the start, but the loop still runs over all
    // of a. It indexes b modulo its size, so it never reads past b; comparing "abc" with "ab",
    // diff starts at 1 and stays non-zero.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ (b.empty() ? 0 : b[i % b.size()]));
    return diff == 0;
}

}  // namespace

bool ServerContext::addAccount(const std::string& name, Account account) {
    if (name.empty())
        return false;
    std::lock_guard lock(mutex_);
    // emplace leaves an existing account untouched and returns false for a duplicate name.
    return accounts_.emplace(name, std::move(account)).second;
}

std::optional<Account> ServerContext::login(const std::string& name, const std::string& password) const {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(name);
    // "ftp" reaches the anonymous account only when no account is itself named "ftp".
    if (it == accounts_.end() && name == "ftp")
        it = accounts_.find("anonymous");
    if (it == accounts_.end())
        return std::nullopt;
    // Anonymous accounts skip the password check. A copy of the account is returned, so the
    // session can keep it without holding the lock.
    if (it->second.anonymous || sameSecret(password, it->second.password))
        return it->second;
    return std::nullopt;
}

Settings ServerContext::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void ServerContext::setMaxConnections(std::size_t n) {
    std::lock_guard lock(mutex_);
    settings_.max_connections = n;
}

// Zero or negative time-outs become 1 ms, while the failed-login delay may be zero.
void ServerContext::setIdleTimeout(std::chrono::milliseconds t) {
    std::lock_guard lock(mutex_);
    settings_.idle_timeout = std::max(t, std::chrono::milliseconds(1));
}

void ServerContext::setDataTimeout(std::chrono::milliseconds t) {
    std::lock_guard lock(mutex_);
    settings_.data_timeout = std::max(t, std::chrono::milliseconds(1));
}

void ServerContext::setLoginTimeout(std::chrono::milliseconds t) {
    std::lock_guard lock(mutex_);
    settings_.login_timeout = std::max(t, std::chrono::milliseconds(1));
}

void ServerContext::setFailedLoginDelay(std::chrono::milliseconds t) {
    std::lock_guard lock(mutex_);
    settings_.failed_login_delay = std::max(t, std::chrono::milliseconds(0));
}

void ServerContext::setMaxConnectionsPerAddress(std::size_t n) {
    std::lock_guard lock(mutex_);
    settings_.max_connections_per_address = n;
}

bool ServerContext::admitFrom(const std::string& address, std::size_t limit) {
    std::lock_guard lock(mutex_);
    // operator[] inserts a zero count for a new address. A refusal needs count >= limit >= 1, so
    // it happens only for an entry that already exists; with a limit of 10, the eleventh
    // connection is refused.
    std::size_t& count = per_address_[address];
    if (limit != 0 && count >= limit)
        return false;
    ++count;
    return true;
}

void ServerContext::leftFrom(const std::string& address) {
    std::lock_guard lock(mutex_);
    const auto it = per_address_.find(address);
    // Entries are erased when their count reaches zero, so the map holds only addresses with open
    // connections. An unknown address is ignored.
    if (it != per_address_.end() && --it->second == 0)
        per_address_.erase(it);
}

bool ServerContext::registerSession(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(mutex_);
    if (stopping_)
        return false;
    // Destroyed sessions are pruned on each registration, so the list does not grow with closed
    // connections.
    std::erase_if(sessions_, [](const std::weak_ptr<Session>& s) { return s.expired(); });
    sessions_.push_back(session);
    return true;
}

std::vector<std::shared_ptr<Session>> ServerContext::beginStop() {
    std::lock_guard lock(mutex_);
    // From here on registerSession refuses. The list is emptied, and the strong references
    // returned let the caller shut each live session down.
    stopping_ = true;
    std::vector<std::shared_ptr<Session>> alive;
    for (auto& weak : sessions_)
        if (auto s = weak.lock())
            alive.push_back(std::move(s));
    sessions_.clear();
    return alive;
}

void ServerContext::allowSessions() {
    std::lock_guard lock(mutex_);
    stopping_ = false;
}

}  // namespace fineftp::detail
