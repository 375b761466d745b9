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

// libzmq takes "tcp://:5555" and then waits for a connection that never comes; a panel's endpoint
// needs both its address and its port.
bool addressAndPortGiven(const std::string& endpoint)
{
    const std::string_view scheme = "tcp://";
    if (endpoint.compare(0, scheme.size(), scheme) != 0)
        return true;  // the library judges the rest
    const std::size_t colon = endpoint.rfind(':');
    return colon > scheme.size() && colon + 1 < endpoint.size();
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
    // The context first: from here on no socket call gets anything out, so a task that a pause
    // releases below, or one past its last stop check, cannot send.
    context_.shutdown();
    {
        std::lock_guard lock(pauseMutex_);
        stopping_ = true;
    }
    pauseWake_.notify_all();
}

bool Helper::stopping()
{
    std::lock_guard lock(pauseMutex_);
    return stopping_;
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

Helper::Outcome Helper::run(const std::string& endpoint, const Progress& progress, const char* firstText,
                            const char* connectedText, const std::vector<Step>& steps)
{
    Outcome outcome;
    if (stopping())
        return outcome;
    zmq::socket_t socket(context_, zmq::socket_type::req);
    // Bounded waits: a send only goes out on a live connection, nothing waits after close.
    const int ms = static_cast<int>(timeout_.count());
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::immediate, true);
    socket.set(zmq::sockopt::sndtimeo, ms);
    if (firstText)
        progress(firstText);
    bool connected = addressAndPortGiven(endpoint);
    if (connected) {
        try {
            socket.connect(endpoint);
        } catch (const zmq::error_t&) {
            connected = false;
        }
    }
    if (!connected) {
        progress(kCannotConnect);
        return outcome;
    }
    if (connectedText)
        progress(connectedText);
    try {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            // A stopping tool sends nothing more: not after a pause, not after a reply.
            if (stopping())
                return outcome;  // the socket closes on leaving, discarding what is queued
            socket.set(zmq::sockopt::rcvtimeo, static_cast<int>((step.longReply ? installTimeout_ : timeout_).count()));
            if (step.withNul)
                sendWithNul(socket, step.command, step.argument, step.waitForReply);
            else
                send(socket, step.command, step.argument, step.waitForReply);
            outcome.stepsDone = i + 1;
            if (step.pause.count() > 0)
                pause(step.pause);
            // Everything went out when this was the last step; otherwise the sequence ends here.
            if (i + 1 < steps.size() && stopping())
                return outcome;
            if (step.progressAfter)
                progress(step.progressAfter);
        }
    } catch (const Expired& expired) {
        progress(expired.text);
        return outcome;
    }
    socket.close();
    progress("");
    outcome.done = true;
    return outcome;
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
    const Outcome outcome = run(endpoint, progress, nullptr, "upload and install apk",
                                {{"install", *package, false, true, true, 5s, "rebooting"},
                                 {"sucmd", kReboot, true, false, false, 2s, nullptr}});
    // The panel answered "install": the package is on it, only the reboot that starts it did not go out.
    if (!outcome.done && outcome.stepsDone == 1 && !stopping()) {
        progress(kRebootNotSent);
        throw RebootNotSent();
    }
    return outcome.done;
}

bool Helper::updateImage(std::string json, std::string endpoint, Progress progress)
{
    const std::string start =
        std::string("su 0 am start -n ") + panel::kOtaPackage + "/" + panel::kOtaPackage + ".MainActivity";
    return run(endpoint, progress, "updating image", "configuring ota",
               {{"ota", json, false, true, false, 2s, "download and install image"},
                {"sucmd", start, false, true, false, 2s, nullptr}}).done;
}

bool Helper::rebootPanel(std::string endpoint, Progress progress)
{
    return run(endpoint, progress, "rebooting", nullptr, {{"sucmd", kReboot, true, false, false, 2s, nullptr}}).done;
}

bool Helper::openSettings(std::string endpoint, Progress progress)
{
    return run(endpoint, progress, "open settings", nullptr,
               {{"sucmd", "am start -a android.settings.SETTINGS", false, true, false, 2s, nullptr}}).done;
}

bool Helper::closeDialogs(std::string endpoint, Progress progress)
{
    const std::string killOta = std::string("killall ") + panel::kOtaPackage;
    return run(endpoint, progress, "kill dialogs", nullptr,
               {{"sucmd", "killall com.android.settings", false, true, false, 0s, nullptr},
                {"sucmd", killOta, false, true, false, 2s, nullptr}}).done;
}

bool Helper::restartApp(std::string endpoint, Progress progress)
{
    const std::string kill = std::string("su 0 killall ") + panel::kViewerPackage;
    return run(endpoint, progress, "restart Application", nullptr, {{"sucmd", kill, true, true, false, 2s, nullptr}})
        .done;
}

bool Helper::userCommand(std::string endpoint, std::string commandLine, Progress progress)
{
    return run(endpoint, progress, commandLine.c_str(), nullptr,
               {{"sucmd", commandLine, true, true, false, 2s, nullptr}}).done;
}
