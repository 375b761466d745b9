// Data connections: passive (PASV/EPSV) and active (PORT/EPRT, only to the client's own address),
// the wait for the connection and the time-outs of a transfer.
#include "session.h"

#include <cstdio>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace fineftp::detail {

namespace {

// Accepts only plain decimal digits, with no sign or spaces. An empty text or one longer than ten
// characters fails, and so does a value above max: "256" with max 255 fails. out may be changed
// even when false is returned.
bool parseNumber(const std::string& text, unsigned long max, unsigned long& out) {
    if (text.empty() || text.size() > 10)
        return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + static_cast<unsigned long>(c - '0');
    }
    return out <= max;
}

}  // namespace

bool Session::openPassive() {
    // Drops any earlier data setup first; its generation bump makes handlers of the old acceptor
    // or socket return early.
    resetData();
    boost::system::error_code ec;
    const tcp::endpoint local = control_.local_endpoint(ec);
    if (ec)
        return false;
    pasv_acceptor_ = std::make_unique<tcp::acceptor>(control_.get_executor());
    pasv_acceptor_->open(local.protocol(), ec);
    if (!ec)
        pasv_acceptor_->bind(tcp::endpoint(local.address(), 0), ec);
    if (!ec)
        pasv_acceptor_->listen(1, ec);
    if (ec) {
        pasv_acceptor_.reset();
        return false;
    }
    data_mode_ = DataMode::Passive;
    // Accepting starts now, before any RETR or LIST, so the client may connect early; the socket
    // then waits in data_socket_.
    acceptData(data_gen_);
    return true;
}

void Session::acceptData(unsigned gen) {
    pasv_acceptor_->async_accept([self = shared_from_this(), gen](boost::system::error_code ec, tcp::socket socket) {
        // A stale generation means this acceptor was replaced or reset. An error is only answered
        // when a transfer is already waiting for the connection.
        if (gen != self->data_gen_ || self->closed_)
            return;
        if (ec) {
            if (self->data_ready_)
                self->finishTransfer(425, "Failed to establish connection.");
            return;
        }
        // Only the client itself may use the port it was given.
        boost::system::error_code peer_ec;
        if (plainAddress(socket.remote_endpoint(peer_ec).address()) != self->peer_address_ || peer_ec) {
            socket.close(peer_ec);
            // The stranger's connection is closed and accepting goes on with the same generation,
            // so the port stays open for the real client.
            return self->acceptData(gen);
        }
        self->data_socket_ = std::make_unique<tcp::socket>(std::move(socket));
        // One connection per PASV or EPSV; the next needs a new acceptor.
        self->pasv_acceptor_->close(peer_ec);
        if (self->data_ready_) {
            // data_ready_ is cleared before the call, so the connect timer finds nothing waiting
            // and stays quiet.
            auto ready = std::exchange(self->data_ready_, nullptr);
            ready();
        }
    });
}

void Session::cmdPasv(const std::string&) {
    boost::system::error_code ec;
    const auto local = plainAddress(control_.local_endpoint(ec).address());
    // The PASV reply can only carry an IPv4 address; an IPv4-mapped local address counts as IPv4
    // through plainAddress.
    if (ec || !local.is_v4())
        return reply(425, "PASV needs IPv4; use EPSV.");
    if (!openPassive())
        return reply(425, "Cannot open passive connection.");
    const auto bytes = local.to_v4().to_bytes();
    const unsigned port = pasv_acceptor_->local_endpoint(ec).port();
    char text[96];
    // The port goes out as high and low byte: 50000 gives 195,80, as 195*256+80 = 50000.
    std::snprintf(text, sizeof text, "Entering Passive Mode (%u,%u,%u,%u,%u,%u).", bytes[0], bytes[1], bytes[2],
                  bytes[3], port >> 8, port & 0xFF);
    reply(227, text);
}

void Session::cmdEpsv(const std::string& arg) {
    boost::system::error_code ec;
    const auto local = control_.local_endpoint(ec);
    // Only acknowledged; later PORT or EPRT is not refused because of it.
    if (arg == "ALL" || arg == "all")
        return reply(200, "EPSV ALL ok.");
    const std::string proto = local.address().is_v4() ? "1" : "2";
    // The argument may be empty or must name the control connection's own protocol: 1 for IPv4, 2
    // for IPv6.
    if (!arg.empty() && arg != proto)
        return reply(522, "Network protocol not supported, use (" + proto + ")");
    if (!openPassive())
        return reply(425, "Cannot open passive connection.");
    reply(229, "Entering Extended Passive Mode (|||" + std::to_string(pasv_acceptor_->local_endpoint(ec).port()) +
                   "|)");
}

void Session::setActive(std::uint16_t port) {
    resetData();
    // Connect to the address the control connection came from, in its own form.
    boost::system::error_code ec;
    active_endpoint_ = tcp::endpoint(control_.remote_endpoint(ec).address(), port);
    data_mode_ = DataMode::Active;
}

void Session::cmdPort(const std::string& arg) {
    unsigned long v[6];
    std::size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        // The sixth number runs to the end of the text, so "10,0,0,5,195,80" parses while trailing
        // text makes it fail.
        const std::size_t end = i < 5 ? arg.find(',', pos) : arg.size();
        if (end == std::string::npos || !parseNumber(arg.substr(pos, end - pos), 255, v[i]))
            return reply(501, "Illegal PORT command.");
        pos = end + 1;
    }
    const asio::ip::address_v4 address(asio::ip::address_v4::bytes_type{
        static_cast<unsigned char>(v[0]), static_cast<unsigned char>(v[1]), static_cast<unsigned char>(v[2]),
        static_cast<unsigned char>(v[3])});
    const unsigned long port = v[4] * 256 + v[5];
    // A well-formed command naming another host or port 0 gets 500, not 501.
    if (asio::ip::address(address) != peer_address_ || port == 0)
        return reply(500, "Illegal PORT command.");
    setActive(static_cast<std::uint16_t>(port));
    reply(200, "PORT command successful. Consider using PASV.");
}

void Session::cmdEprt(const std::string& arg) {
    // |proto|address|port| with any delimiter character.
    if (arg.size() < 7)
        return reply(501, "Illegal EPRT command.");
    const char d = arg.front();
    std::vector<std::string> fields;
    std::size_t pos = 1;
    while (pos < arg.size()) {
        const std::size_t end = arg.find(d, pos);
        if (end == std::string::npos)
            return reply(501, "Illegal EPRT command.");
        fields.push_back(arg.substr(pos, end - pos));
        pos = end + 1;
    }
    unsigned long port = 0;
    if (fields.size() != 3 || !parseNumber(fields[2], 65535, port) || port == 0)
        return reply(501, "Illegal EPRT command.");
    if (fields[0] != "1" && fields[0] != "2")
        return reply(522, "Network protocol not supported, use (1,2)");
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(fields[1], ec);
    // The protocol field must agree with the address family it names.
    if (ec || (fields[0] == "1") != address.is_v4())
        return reply(501, "Illegal EPRT command.");
    if (plainAddress(address) != peer_address_)
        return reply(500, "Illegal EPRT command.");
    setActive(static_cast<std::uint16_t>(port));
    reply(200, "EPRT command successful. Consider using EPSV.");
}

void Session::withDataConnection(std::function<void()> ready) {
    // Without PASV, EPSV, PORT or EPRT the session is not marked busy, so commands keep being
    // served.
    if (data_mode_ == DataMode::None) {
        resetData();
        return reply(425, "Use PORT or PASV first.");
    }
    // From here every path ends in ready or finishTransfer, which clears busy_.
    busy_ = true;
    const unsigned gen = data_gen_;
    if (data_mode_ == DataMode::Passive) {
        if (data_socket_)
            return ready();
        if (!pasv_acceptor_ || !pasv_acceptor_->is_open())
            return finishTransfer(425, "Failed to establish connection.");
        data_ready_ = std::move(ready);
        return armConnectTimer(gen);
    }
    boost::system::error_code ec;
    const tcp::endpoint local = control_.local_endpoint(ec);
    // A new socket for each active transfer, bound to the control connection's local address, so
    // data comes from the address the client already talks to.
    data_socket_ = std::make_unique<tcp::socket>(control_.get_executor());
    data_socket_->open(active_endpoint_.protocol(), ec);
    if (!ec)
        data_socket_->bind(tcp::endpoint(local.address(), 0), ec);
    if (ec)
        return finishTransfer(425, "Failed to establish connection.");
    data_ready_ = std::move(ready);
    armConnectTimer(gen);
    data_socket_->async_connect(active_endpoint_, [self = shared_from_this(), gen](boost::system::error_code ec) {
        if (gen != self->data_gen_ || self->closed_)
            return;
        if (ec)
            return self->finishTransfer(425, "Failed to establish connection.");
        auto next = std::exchange(self->data_ready_, nullptr);
        next();
    });
}

void Session::armConnectTimer(unsigned gen) {
    data_timer_.expires_after(settings_.data_timeout);
    data_timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
        // Fires only while a transfer still waits; resetData cancels the timer, and the generation
        // check catches a timer armed for an older connection.
        if (ec || gen != self->data_gen_ || self->closed_ || !self->data_ready_)
            return;
        self->finishTransfer(425, "Failed to establish connection.");
    });
}

void Session::armStallTimer(unsigned gen) {
    data_timer_.expires_after(settings_.data_timeout);
    data_timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
        if (ec || gen != self->data_gen_ || self->closed_)
            return;
        // Each period the byte count must have moved. With a 30-second timeout, a transfer that
        // sends nothing for a full period gets 426, while one that keeps sending keeps re-arming.
        if (self->moved_ == self->moved_seen_)
            return self->finishTransfer(426, "Data connection timed out; transfer aborted.");
        self->moved_seen_ = self->moved_;
        self->armStallTimer(gen);
    });
}

void Session::resetData() {
    // Every handler captured the old generation and returns early from now on, so no old callback
    // touches the new state.
    ++data_gen_;
    data_mode_ = DataMode::None;
    data_ready_ = nullptr;
    boost::system::error_code ec;
    if (pasv_acceptor_)
        pasv_acceptor_->close(ec);
    pasv_acceptor_.reset();
    if (data_socket_)
        data_socket_->close(ec);
    data_socket_.reset();
    data_timer_.cancel();
    file_.reset();
    text_.clear();
    // clear alone keeps the capacity of a large listing; shrink_to_fit gives it back.
    text_.shrink_to_fit();
    moved_ = moved_seen_ = 0;
}

// Closes the transfer's data connection and gives the transfer its reply.
void Session::endTransfer(int code, const std::string& text) {
    // The data connection is torn down before the reply, so no old handler can reply twice. busy_
    // is cleared after, and last_activity_ makes idle time count from the transfer's end.
    resetData();
    reply(code, text);
    busy_ = false;
    transfer_.clear();
    last_activity_ = std::chrono::steady_clock::now();
}

// Ends the transfer and goes on with the commands that waited for it.
void Session::finishTransfer(int code, const std::string& text) {
    endTransfer(code, text);
    readCommand();
}

}  // namespace fineftp::detail
