// Control connection: greeting, reading command lines, the command table, replies, log-in (with its
// time limit and the pause after a failure), navigation and the idle time-out.
#include "session.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>

#include "local_folder.h"
#include "virtual_path.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace fineftp::detail {

namespace {

constexpr std::size_t kMaxLine = 8192;
// A client that sends commands without reading the replies is not read from until it catches up.
constexpr std::size_t kMaxQueuedReplies = 64;
// Commands held during a transfer; beyond that the connection is not read from until it ends.
constexpr std::size_t kMaxHeldCommands = 64;
// Failed log-ins after which a connection is closed.
constexpr int kMaxFailedLogins = 3;

std::string upper(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Clients may put Telnet commands before an urgent ABOR (Interrupt Process, Data Mark); the control
// connection carries no other Telnet traffic, so leading ones are dropped.
void dropLeadingTelnetCommands(std::string& line) {
    constexpr unsigned char kIac = 255, kWill = 251, kDont = 254;
    std::size_t pos = 0;
    while (pos + 1 < line.size() && static_cast<unsigned char>(line[pos]) == kIac) {
        const auto command = static_cast<unsigned char>(line[pos + 1]);
        pos += command >= kWill && command <= kDont ? 3 : 2;
    }
    line.erase(0, std::min(pos, line.size()));
}

// Commands that are served while a transfer runs; every other one waits for the transfer's reply.
bool servedDuringTransfer(const std::string& name) { return name == "ABOR" || name == "STAT"; }

}  // namespace

asio::ip::address plainAddress(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// Uploads and every change to files or folders are refused for every account, whatever its rights:
// the server only hands out files.
const Session::Command Session::kCommands[] = {
    {"USER", &Session::cmdUser, false},
    {"PASS", &Session::cmdPass, false},
    {"QUIT", &Session::cmdQuit, false},
    {"NOOP", &Session::cmdNoop, false},
    {"SYST", &Session::cmdSyst, false},
    {"FEAT", &Session::cmdFeat, false},
    {"OPTS", &Session::cmdOpts, false},
    {"TYPE", &Session::cmdType, true},
    {"PWD", &Session::cmdPwd, true},
    {"XPWD", &Session::cmdPwd, true},
    {"CWD", &Session::cmdCwd, true},
    {"XCWD", &Session::cmdCwd, true},
    {"CDUP", &Session::cmdCdup, true},
    {"XCUP", &Session::cmdCdup, true},
    {"REST", &Session::cmdRest, true},
    {"ABOR", &Session::cmdAbor, true},
    {"STAT", &Session::cmdStat, true},
    {"PASV", &Session::cmdPasv, true},
    {"EPSV", &Session::cmdEpsv, true},
    {"PORT", &Session::cmdPort, true},
    {"EPRT", &Session::cmdEprt, true},
    {"RETR", &Session::cmdRetr, true},
    {"LIST", &Session::cmdList, true},
    {"NLST", &Session::cmdNlst, true},
    {"SIZE", &Session::cmdSize, true},
    {"MDTM", &Session::cmdMdtm, true},
    {"STOR", &Session::cmdRefuseUpload, true},
    {"APPE", &Session::cmdRefuseUpload, true},
    {"DELE", &Session::cmdRefuseChange, true},
    {"MKD", &Session::cmdRefuseChange, true},
    {"XMKD", &Session::cmdRefuseChange, true},
    {"RMD", &Session::cmdRefuseChange, true},
    {"XRMD", &Session::cmdRefuseChange, true},
    {"RNFR", &Session::cmdRefuseChange, true},
    {"RNTO", &Session::cmdRefuseChange, true},
};

Session::Session(tcp::socket control, std::shared_ptr<ServerContext> context, asio::ip::address peer)
    : control_(std::move(control)),
      context_(std::move(context)),
      settings_(context_->settings()),
      peer_address_(std::move(peer)),
      input_(kMaxLine),
      idle_timer_(control_.get_executor()),
      login_timer_(control_.get_executor()),
      verdict_timer_(control_.get_executor()),
      data_timer_(control_.get_executor()) {
    ++context_->open_connections;
}

Session::~Session() {
    context_->leftFrom(peer_address_.to_string());
    --context_->open_connections;
}

void Session::start() {
    asio::dispatch(control_.get_executor(), [self = shared_from_this()] {
        // Python's ftplib sends ABOR as urgent data; kept in line it arrives as the command it is.
        boost::system::error_code ec;
        self->control_.set_option(asio::socket_base::out_of_band_inline(true), ec);
        self->last_activity_ = std::chrono::steady_clock::now();
        self->armIdleTimer(self->settings_.idle_timeout);
        self->armLoginTimer();
        self->reply(220, "FTP server ready.");
        self->readCommand();
    });
}

void Session::shutdown() {
    asio::post(control_.get_executor(), [self = shared_from_this()] { self->closeAll(); });
}

// Reads the next command line, also during a transfer (for ABOR and STAT); the commands held during a
// transfer are served first, in order, once it has ended.
void Session::readCommand() {
    while (!held_.empty() && !busy_ && !closed_ && !close_after_write_ && !judging_ &&
           output_.size() <= kMaxQueuedReplies) {
        const std::string line = std::move(held_.front());
        held_.pop_front();
        serve(line);
    }
    if (reading_ || closed_ || close_after_write_ || judging_ || output_.size() > kMaxQueuedReplies)
        return;
    if (input_done_) {
        if (!busy_ && held_.empty())
            closeAfterReplies();
        return;
    }
    if (!held_.empty() && (!busy_ || held_.size() >= kMaxHeldCommands))
        return;
    reading_ = true;
    asio::async_read_until(control_, input_, '\n', [self = shared_from_this()](boost::system::error_code ec,
                                                                              std::size_t n) {
        self->reading_ = false;
        if (self->closed_)
            return;
        if (ec == asio::error::not_found) {
            self->reply(500, "Command line too long.");
            return self->closeAfterReplies();
        }
        if (ec == asio::error::eof && self->busy_) {
            // The client has sent all it will; its transfer still runs to the end and gets its reply.
            self->input_done_ = true;
            return;
        }
        if (ec)
            return self->closeAll();
        auto data = self->input_.data();
        std::string line(asio::buffers_begin(data), asio::buffers_begin(data) + static_cast<std::ptrdiff_t>(n));
        self->input_.consume(n);
        self->onLine(std::move(line));
    });
}

void Session::onLine(std::string line) {
    last_activity_ = std::chrono::steady_clock::now();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    dropLeadingTelnetCommands(line);
    // A client that sends a command during a transfer reads the transfer's reply first, so the command
    // waits (behind those held already); ABOR and STAT are answered at once, as they are meant to be.
    const bool urgent = busy_ && servedDuringTransfer(upper(line.substr(0, line.find(' '))));
    if ((busy_ || !held_.empty()) && !urgent)
        held_.push_back(std::move(line));
    else
        serve(line);
    readCommand();
}

void Session::serve(const std::string& line) {
    const std::size_t space = line.find(' ');
    const std::string name = upper(line.substr(0, space));
    const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);

    const auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                                 [&](const Command& c) { return name == c.name; });
    if (line.find('\0') != std::string::npos)
        reply(501, "Syntax error in parameters or arguments.");
    else if (it == std::end(kCommands))
        reply(502, "Command not implemented.");
    else if (it->needs_login && !logged_in_)
        reply(530, "Please login with USER and PASS.");
    else
        (this->*(it->handler))(arg);
}

void Session::reply(int code, const std::string& text) {
    replyLines(std::to_string(code) + " " + text + "\r\n");
}

void Session::replyLines(std::string text) {
    if (closed_)
        return;
    output_.push_back(std::move(text));
    if (!writing_)
        writeNext();
}

void Session::writeNext() {
    if (output_.empty()) {
        writing_ = false;
        if (close_after_write_)
            closeAll();
        return;
    }
    writing_ = true;
    asio::async_write(control_, asio::buffer(output_.front()),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          if (self->closed_)
                              return;
                          if (ec)
                              return self->closeAll();
                          self->output_.pop_front();
                          self->writeNext();
                          self->readCommand();
                      });
}

void Session::closeAfterReplies() {
    close_after_write_ = true;
    if (!writing_)
        closeAll();
}

// Ends the connection with a last reply; one that does not even take its replies is cut off at once.
void Session::closeWithReply(int code, const std::string& text) {
    if (writing_)
        return closeAll();
    reply(code, text);
    closeAfterReplies();
}

void Session::closeAll() {
    if (closed_)
        return;
    closed_ = true;
    resetData();
    boost::system::error_code ec;
    idle_timer_.cancel();
    login_timer_.cancel();
    verdict_timer_.cancel();
    control_.shutdown(tcp::socket::shutdown_both, ec);
    control_.close(ec);
    output_.clear();
    held_.clear();
}

void Session::armIdleTimer(std::chrono::milliseconds after) {
    idle_timer_.expires_after(after);
    idle_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->closed_)
            return;
        const auto idle = self->settings_.idle_timeout;
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 self->last_activity_);
        if (self->busy_) {
            self->armIdleTimer(idle);
        } else if (quiet >= idle) {
            self->closeWithReply(421, "Timeout.");
        } else {
            self->armIdleTimer(idle - quiet);
        }
    });
}

// Connections that never log in would otherwise hold their places until the idle time-out.
void Session::armLoginTimer() {
    login_timer_.expires_after(settings_.login_timeout);
    login_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->closed_ || self->logged_in_)
            return;
        self->closeWithReply(421, "Login timeout.");
    });
}

// Slows guessing down: the answer to a failed log-in comes after a pause (a timer, so the pool's
// threads serve other connections meanwhile), during which this connection's next commands wait; the
// third failure closes the connection.
void Session::failLogin() {
    user_name_.clear();
    ++failed_logins_;
    judging_ = true;
    verdict_timer_.expires_after(settings_.failed_login_delay);
    verdict_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->closed_)
            return;
        self->judging_ = false;
        self->reply(530, "Login incorrect.");
        if (self->failed_logins_ >= kMaxFailedLogins)
            return self->closeAfterReplies();
        self->readCommand();
    });
}

bool Session::allowed(Permission p) const { return (account_.permissions & p) == p; }

void Session::cmdUser(const std::string& arg) {
    if (std::exchange(logged_in_, false))
        armLoginTimer();  // logged out: the time to log in again starts
    account_ = Account{};
    user_name_ = arg;
    reply(331, "Please specify the password.");
}

void Session::cmdPass(const std::string& arg) {
    if (logged_in_)
        return reply(230, "Already logged in.");
    if (user_name_.empty())
        return reply(503, "Login with USER first.");
    auto account = context_->login(user_name_, arg);
    if (!account)
        return failLogin();
    account_ = std::move(*account);
    logged_in_ = true;
    login_timer_.cancel();
    cwd_ = "/";
    reply(230, "Login successful.");
}

void Session::cmdQuit(const std::string&) {
    reply(221, "Goodbye.");
    closeAfterReplies();
}

void Session::cmdNoop(const std::string&) { reply(200, "NOOP ok."); }

void Session::cmdSyst(const std::string&) { reply(215, "UNIX Type: L8"); }

void Session::cmdFeat(const std::string&) {
    replyLines("211-Features:\r\n EPRT\r\n EPSV\r\n MDTM\r\n PASV\r\n REST STREAM\r\n SIZE\r\n TVFS\r\n UTF8\r\n"
               "211 End\r\n");
}

void Session::cmdOpts(const std::string& arg) {
    if (upper(arg) == "UTF8 ON")
        return reply(200, "Always in UTF8 mode.");
    reply(501, "Option not understood.");
}

void Session::cmdType(const std::string& arg) {
    const std::string t = upper(arg);
    if (t == "A" || t == "A N")
        return reply(200, "Switching to ASCII mode.");
    if (t == "I" || t == "L 8")
        return reply(200, "Switching to Binary mode.");
    reply(504, "Unrecognised TYPE command.");
}

void Session::cmdPwd(const std::string&) {
    std::string quoted;
    for (char c : cwd_)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    reply(257, "\"" + quoted + "\" is the current directory");
}

void Session::cmdCwd(const std::string& arg) {
    if (!allowed(Permission::DirList))
        return reply(550, "Permission denied.");
    const std::string target = joinVirtual(cwd_, arg);
    const auto folder = LocalFolder::open(account_.root);
    int error = 0;
    if (!folder || !folder->openEntry(target, O_PATH | O_DIRECTORY, error).valid())
        return reply(550, "Failed to change directory.");
    cwd_ = target;
    reply(250, "Directory successfully changed.");
}

void Session::cmdCdup(const std::string&) { cmdCwd(".."); }

void Session::cmdRest(const std::string& arg) {
    if (arg.empty() || arg.size() > 19 || !std::all_of(arg.begin(), arg.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        }))
        return reply(501, "Bad REST parameter.");
    restart_ = std::stoull(arg);
    reply(350, "Restart position accepted (" + arg + ").");
}

}  // namespace fineftp::detail
