// ZeroMQ client of the panels' command service: every command sequence, frame for frame.
#include "Helper.h"

#include <algorithm>
#include <climits>

#include "Package.h"
#include "PanelPackages.h"

using namespace std::chrono_literals;

namespace {

// A send or receive whose time-out expired; carries the text the row shows.
struct Expired {
    const char* text;
};

const std::string kReboot = "su 0 reboot";

// ZeroMQ takes its time-outs as int milliseconds.
std::chrono::milliseconds socketTimeout(std::chrono::milliseconds timeout)
{
    return std::clamp<std::chrono::milliseconds>(timeout, 1ms, std::chrono::milliseconds(INT_MAX));
}

}  // namespace

Helper::Helper(std::chrono::milliseconds timeout, std::chrono::milliseconds installTimeout)
    : timeout_(socketTimeout(timeout)), installTimeout_(socketTimeout(installTimeout)),
      context_(1, ZMQ_MAX_SOCKETS_DFLT)
{
}

Helper::~Helper()
{
    shutdown();
    // context_t's destructor terminates the context, repeating the call while it fails with EINTR.
}

void Helper::shutdown()
{
    {
        std::lock_guard lock(pauseMutex_);
        stopping_ = true;
    }
    pauseWake_.notify_all();
    context_.shutdown();
}

void Helper::pause(std::chrono::milliseconds duration)
{
    std::unique_lock lock(pauseMutex_);
    pauseWake_.wait_for(lock, duration, [this] { return stopping_; });
}

std::string Helper::send(zmq::socket_t& socket, std::string_view command, std::string_view argument,
                         bool waitForReply)
{
    zmq::message_t head(command.data(), command.size());
    if (!socket.send(head, zmq::send_flags::sndmore))
        throw Expired{kCannotConnect};
    zmq::message_t body(argument.data(), argument.size());
    if (!socket.send(body, zmq::send_flags::none))
        throw Expired{kCannotConnect};
    if (!waitForReply)
        return {};
    zmq::message_t reply;
    if (!socket.recv(reply, zmq::recv_flags::none))
        throw Expired{kNoAnswer};
    return reply.to_string();
}

std::string Helper::sendWithNul(zmq::socket_t& socket, std::string_view command, std::string_view argument,
                                bool waitForReply)
{
    std::string terminated(argument);
    terminated.push_back('\0');
    return send(socket, command, terminated, waitForReply);
}

bool Helper::run(const std::string& endpoint, const Progress& progress, const char* firstText,
                 const char* connectedText, const std::vector<Step>& steps)
{
    zmq::socket_t socket(context_, zmq::socket_type::req);
    // Bounded waits: a send only goes out on a live connection, nothing waits after close.
    const int ms = static_cast<int>(timeout_.count());
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::immediate, true);
    socket.set(zmq::sockopt::sndtimeo, ms);
    if (firstText)
        progress(firstText);
    try {
        socket.connect(endpoint);
    } catch (const zmq::error_t&) {
        progress(kCannotConnect);
        return false;
    }
    if (connectedText)
        progress(connectedText);
    try {
        for (const Step& step : steps) {
            socket.set(zmq::sockopt::rcvtimeo, static_cast<int>((step.longReply ? installTimeout_ : timeout_).count()));
            if (step.withNul)
                sendWithNul(socket, step.command, step.argument, step.waitForReply);
            else
                send(socket, step.command, step.argument, step.waitForReply);
            if (step.pause.count() > 0)
                pause(step.pause);
            if (step.progressAfter)
                progress(step.progressAfter);
        }
    } catch (const Expired& expired) {
        progress(expired.text);
        return false;  // the socket closes on leaving, discarding what is queued
    }
    socket.close();
    progress("");
    return true;
}

bool Helper::updateApplication(std::string packagePath, std::string endpoint, Progress progress)
{
    if (!checkPackage(packagePath).empty()) {
        progress("cannnot open firmareware file");
        return false;
    }
    progress("reading apk");
    PackageRead package = readPackage(packagePath);
    if (!package.bytes) {
        progress("cannnot open firmareware file");
        return false;
    }
    return installPackage(std::move(package.bytes), std::move(endpoint), std::move(progress));
}

bool Helper::installPackage(std::shared_ptr<const std::string> package, std::string endpoint, Progress progress)
{
    if (!package) {
        progress("cannnot open firmareware file");
        return false;
    }
    return run(endpoint, progress, nullptr, "upload and install apk",
               {{"install", *package, false, true, true, 5s, "rebooting"},
                {"sucmd", kReboot, true, false, false, 2s, nullptr}});
}

bool Helper::updateImage(std::string json, std::string endpoint, Progress progress)
{
    const std::string start =
        std::string("su 0 am start -n ") + panel::kOtaPackage + "/" + panel::kOtaPackage + ".MainActivity";
    return run(endpoint, progress, "updating image", "configuring ota",
               {{"ota", json, false, true, false, 2s, "download and install image"},
                {"sucmd", start, false, true, false, 2s, nullptr}});
}

bool Helper::rebootPanel(std::string endpoint, Progress progress)
{
    return run(endpoint, progress, "rebooting", nullptr, {{"sucmd", kReboot, true, false, false, 2s, nullptr}});
}

bool Helper::openSettings(std::string endpoint, Progress progress)
{
    return run(endpoint, progress, "open settings", nullptr,
               {{"sucmd", "am start -a android.settings.SETTINGS", false, true, false, 2s, nullptr}});
}

bool Helper::closeDialogs(std::string endpoint, Progress progress)
{
    const std::string killOta = std::string("killall ") + panel::kOtaPackage;
    return run(endpoint, progress, "kill dialogs", nullptr,
               {{"sucmd", "killall com.android.settings", false, true, false, 0s, nullptr},
                {"sucmd", killOta, false, true, false, 2s, nullptr}});
}

bool Helper::restartApp(std::string endpoint, Progress progress)
{
    const std::string kill = std::string("su 0 killall ") + panel::kViewerPackage;
    return run(endpoint, progress, "restart Application", nullptr, {{"sucmd", kill, true, true, false, 2s, nullptr}});
}

bool Helper::userCommand(std::string endpoint, std::string commandLine, Progress progress)
{
    return run(endpoint, progress, commandLine.c_str(), nullptr,
               {{"sucmd", commandLine, true, true, false, 2s, nullptr}});
}
