// One FTP control connection with its data connections; every handler runs on the connection's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include "file_handle.h"
#include "server_context.h"

namespace fineftp::detail {

// IPv4-mapped IPv6 addresses as the IPv4 address they carry; others unchanged.
boost::asio::ip::address plainAddress(const boost::asio::ip::address& a);

class Session : public std::enable_shared_from_this<Session> {
public:
    // control must use a strand executor of its own; peer is its remote address as plainAddress gives it,
    // already counted with the context (admitFrom), and given back when the session ends.
    Session(boost::asio::ip::tcp::socket control, std::shared_ptr<ServerContext> context,
            boost::asio::ip::address peer);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Greets the client and serves its commands.
    void start();
    // Closes the connection and any transfer; safe from any thread.
    void shutdown();

private:
    using Handler = void (Session::*)(const std::string& arg);
    struct Command {
        const char* name;
        Handler handler;
        bool needs_login;
    };
    static const Command kCommands[];
    enum class DataMode { None, Passive, Active };

    // Control connection (session.cpp).
    void readCommand();
    void onLine(std::string line);
    void serve(const std::string& line);
    void reply(int code, const std::string& text);
    void replyLines(std::string text);
    void writeNext();
    void closeAfterReplies();
    void closeWithReply(int code, const std::string& text);
    void closeAll();
    void armIdleTimer(std::chrono::milliseconds after);
    void armLoginTimer();
    void failLogin();
    bool allowed(Permission p) const;

    void cmdUser(const std::string& arg);
    void cmdPass(const std::string& arg);
    void cmdQuit(const std::string& arg);
    void cmdNoop(const std::string& arg);
    void cmdSyst(const std::string& arg);
    void cmdFeat(const std::string& arg);
    void cmdOpts(const std::string& arg);
    void cmdType(const std::string& arg);
    void cmdPwd(const std::string& arg);
    void cmdCwd(const std::string& arg);
    void cmdCdup(const std::string& arg);
    void cmdRest(const std::string& arg);
    void cmdAbor(const std::string& arg);
    void cmdStat(const std::string& arg);

    // Data connections (session_data.cpp).
    void cmdPasv(const std::string& arg);
    void cmdEpsv(const std::string& arg);
    void cmdPort(const std::string& arg);
    void cmdEprt(const std::string& arg);
    bool openPassive();
    void acceptData(unsigned gen);
    void setActive(std::uint16_t port);
    void withDataConnection(std::function<void()> ready);
    void armConnectTimer(unsigned gen);
    void armStallTimer(unsigned gen);
    void resetData();
    void endTransfer(int code, const std::string& text);
    void finishTransfer(int code, const std::string& text);

    // Transfers (session_transfer.cpp).
    void cmdRetr(const std::string& arg);
    void cmdList(const std::string& arg);
    void cmdNlst(const std::string& arg);
    void cmdRefuseUpload(const std::string& arg);
    void refuseTransfer(int code, const std::string& text);
    void listing(const std::string& arg, bool names_only);
    void sendFilePart(unsigned gen);
    void sendText(unsigned gen);

    // File and folder commands answered on the control connection (session_files.cpp).
    void cmdSize(const std::string& arg);
    void cmdMdtm(const std::string& arg);
    void cmdRefuseChange(const std::string& arg);

    boost::asio::ip::tcp::socket control_;
    std::shared_ptr<ServerContext> context_;
    Settings settings_;
    boost::asio::ip::address peer_address_;  // IPv4-mapped addresses shown as IPv4
    boost::asio::streambuf input_;
    std::deque<std::string> held_;  // commands that came during a transfer, served after it
    std::deque<std::string> output_;
    bool reading_ = false;
    bool input_done_ = false;  // the client closed its side during a transfer
    bool writing_ = false;
    bool close_after_write_ = false;
    bool closed_ = false;
    boost::asio::steady_timer idle_timer_;
    std::chrono::steady_clock::time_point last_activity_;
    boost::asio::steady_timer login_timer_;    // the time left to log in
    boost::asio::steady_timer verdict_timer_;  // the pause before a failed log-in is answered
    bool judging_ = false;                     // commands wait for that answer
    int failed_logins_ = 0;

    std::string user_name_;
    bool logged_in_ = false;
    Account account_;
    std::string cwd_ = "/";
    std::uint64_t restart_ = 0;

    DataMode data_mode_ = DataMode::None;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> pasv_acceptor_;
    std::unique_ptr<boost::asio::ip::tcp::socket> data_socket_;
    boost::asio::ip::tcp::endpoint active_endpoint_;
    std::function<void()> data_ready_;  // the transfer waiting for its data connection
    boost::asio::steady_timer data_timer_;
    unsigned data_gen_ = 0;  // handlers of an older data connection see a different number
    bool busy_ = false;      // a transfer owns the session; commands but ABOR and STAT wait
    std::string transfer_;   // the command of that transfer, for STAT
    std::uint64_t moved_ = 0;
    std::uint64_t moved_seen_ = 0;

    FileHandle file_;
    std::uint64_t send_pos_ = 0;
    std::uint64_t send_end_ = 0;
    std::string text_;
};

}  // namespace fineftp::detail
