// Transfers over the data connection: RETR from the file with sendfile and LIST/NLST text, and ABOR
// and STAT while they run; uploads (STOR/APPE) are refused.
#include "session.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <csignal>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include "listing.h"
#include "local_folder.h"
#include "virtual_path.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace fineftp::detail {

namespace {

// Bytes sent in one go before other connections on the same thread get their turn.
constexpr std::uint64_t kSendBudget = 64ull << 20;

// sendfile to a connection the client has closed raises SIGPIPE, which the server's threads keep
// blocked (ftp_server.cpp); it is taken here so that it stays pending nowhere.
void discardSigpipe() {
    sigset_t pipe;
    ::sigemptyset(&pipe);
    ::sigaddset(&pipe, SIGPIPE);
    const struct ::timespec now {};
    while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
}

}  // namespace

// A refused transfer command still uses up the PASV or PORT before it, as a transfer would.
void Session::refuseTransfer(int code, const std::string& text) {
    resetData();
    reply(code, text);
}

void Session::cmdRetr(const std::string& arg) {
    const std::uint64_t offset = std::exchange(restart_, 0);
    if (!allowed(Permission::FileRead))
        return refuseTransfer(550, "Permission denied.");
    // The file is sent from the descriptor opened here, through the account's folder.
    const auto folder = LocalFolder::open(account_.root);
    int error = 0;
    FileHandle file = folder ? folder->openEntry(joinVirtual(cwd_, arg), O_RDONLY | O_NONBLOCK, error) : FileHandle();
    struct ::stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return refuseTransfer(550, "Failed to open file.");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (offset > size)
        return refuseTransfer(554, "Restart position beyond the end of the file.");
    const std::string name = std::filesystem::path(arg).filename().string();
    transfer_ = "RETR " + arg;
    withDataConnection([this, file = std::make_shared<FileHandle>(std::move(file)), offset, size, name] {
        file_ = std::move(*file);
        send_pos_ = offset;
        send_end_ = size;
        reply(150, "Opening BINARY mode data connection for " + name + " (" + std::to_string(size) + " bytes).");
        boost::system::error_code ec;
        data_socket_->native_non_blocking(true, ec);
        armStallTimer(data_gen_);
        sendFilePart(data_gen_);
    });
}

void Session::sendFilePart(unsigned gen) {
    const int sock = data_socket_->native_handle();
    std::uint64_t budget = kSendBudget;
    while (send_pos_ < send_end_) {
        off_t off = static_cast<off_t>(send_pos_);
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(send_end_ - send_pos_, 1u << 30));
        const ssize_t n = ::sendfile(sock, file_.get(), &off, want);
        if (n > 0) {
            send_pos_ += static_cast<std::uint64_t>(n);
            moved_ += static_cast<std::uint64_t>(n);
            if (static_cast<std::uint64_t>(n) >= budget) {
                asio::post(control_.get_executor(), [self = shared_from_this(), gen] {
                    if (gen == self->data_gen_ && !self->closed_)
                        self->sendFilePart(gen);
                });
                return;
            }
            budget -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0)  // the file got shorter while being sent
            return finishTransfer(451, "Failure reading local file.");
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            data_socket_->async_wait(tcp::socket::wait_write,
                                     [self = shared_from_this(), gen](boost::system::error_code ec) {
                                         if (gen != self->data_gen_ || self->closed_)
                                             return;
                                         if (ec)
                                             return self->finishTransfer(426, "Failure writing network stream.");
                                         self->sendFilePart(gen);
                                     });
            return;
        }
        // EPIPE, ECONNRESET and the like: the client has gone, this transfer fails, the session goes on.
        discardSigpipe();
        return finishTransfer(426, "Failure writing network stream.");
    }
    finishTransfer(226, "Transfer complete.");
}

void Session::cmdList(const std::string& arg) { listing(arg, false); }

void Session::cmdNlst(const std::string& arg) { listing(arg, true); }

void Session::listing(const std::string& arg, bool names_only) {
    if (!allowed(Permission::DirList))
        return refuseTransfer(550, "Permission denied.");
    // Options such as "-la" are accepted and ignored.
    std::string path = arg;
    while (!path.empty() && path.front() == '-') {
        const std::size_t space = path.find(' ');
        path = space == std::string::npos ? std::string() : path.substr(space + 1);
    }
    const auto folder = LocalFolder::open(account_.root);
    auto listed = folder ? listEntries(*folder, joinVirtual(cwd_, path), names_only) : std::nullopt;
    if (!listed)
        return refuseTransfer(550, "Failed to open directory.");
    auto text = std::make_shared<std::string>(std::move(*listed));
    transfer_ = names_only ? "NLST" : "LIST";
    withDataConnection([this, text] {
        text_ = std::move(*text);
        reply(150, "Here comes the directory listing.");
        armStallTimer(data_gen_);
        sendText(data_gen_);
    });
}

void Session::sendText(unsigned gen) {
    asio::async_write(*data_socket_, asio::buffer(text_),
                      [self = shared_from_this(), gen](boost::system::error_code ec, std::size_t n) {
                          if (gen != self->data_gen_ || self->closed_)
                              return;
                          self->moved_ += n;
                          if (ec)
                              return self->finishTransfer(426, "Failure writing network stream.");
                          self->finishTransfer(226, "Directory send OK.");
                      });
}

// STOR and APPE: nothing is ever stored. Refused like any other transfer, so the PASV or PORT and the
// REST before them are used up.
void Session::cmdRefuseUpload(const std::string&) {
    restart_ = 0;
    refuseTransfer(553, "Permission denied.");
}

// ABOR: the running transfer (or the one still waiting for its data connection) gets 426 as its
// reply and its data connection is closed, then ABOR itself gets 226. Without a transfer a prepared
// data connection is dropped and ABOR gets 225.
void Session::cmdAbor(const std::string&) {
    if (!busy_) {
        resetData();
        return reply(225, "No transfer to abort.");
    }
    endTransfer(426, "Connection closed; transfer aborted.");
    reply(226, "Abort successful.");  // before the replies to commands that waited for the transfer
}

// STAT: during a transfer how far it has come; otherwise the connection's state. STAT with a path
// (a listing on the control connection) is not offered: LIST gives the same.
void Session::cmdStat(const std::string& arg) {
    if (busy_) {
        if (data_ready_ || !data_socket_)
            return reply(213, "Status: " + transfer_ + " waiting for the data connection.");
        const std::uint64_t done = file_.valid() ? send_pos_ : moved_;
        const std::uint64_t total = file_.valid() ? send_end_ : text_.size();
        return reply(213, "Status: " + transfer_ + ", " + std::to_string(done) + " of " + std::to_string(total) +
                              " bytes sent.");
    }
    if (!arg.empty())
        return reply(504, "STAT with a path is not supported; use LIST.");
    const char* data = data_mode_ == DataMode::Passive  ? " Passive mode: waiting for the data connection\r\n"
                       : data_mode_ == DataMode::Active ? " Active mode: the data connection is opened on request\r\n"
                                                        : " No data connection\r\n";
    replyLines("211-FTP server status:\r\n Connected from " + peer_address_.to_string() + "\r\n Logged in as " +
               user_name_ + "\r\n" + data + "211 End of status.\r\n");
}

}  // namespace fineftp::detail
