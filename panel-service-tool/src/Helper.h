// ZeroMQ client of the panels' command service: one REQ socket per operation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <zmq.hpp>

class Helper {
public:
    using Progress = std::function<void(const char*)>;

    // Texts reported when a wait expires: the connection never came up, or the panel never answered.
    static constexpr const char* kCannotConnect = "cannot connect";
    static constexpr const char* kNoAnswer = "cannot connect: panel does not answer";
    // The panel answered "install" (the package is installed) but the reboot could not be sent.
    static constexpr const char* kRebootNotSent = "installed, reboot not sent";
    static constexpr std::chrono::milliseconds kDefaultTimeout{120000};
    static constexpr std::chrono::milliseconds kDefaultInstallTimeout{600000};

    // timeout bounds every send and receive; installTimeout the wait for the reply to "install",
    // which comes only after the whole package went out and the panel installed it.
    explicit Helper(std::chrono::milliseconds timeout = kDefaultTimeout,
                    std::chrono::milliseconds installTimeout = kDefaultInstallTimeout);
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // What ends an install whose package the panel took but whose reboot did not go out.
    struct RebootNotSent : std::runtime_error {
        RebootNotSent() : std::runtime_error(kRebootNotSent) {}
    };

    // Makes every blocked or later socket call fail and cuts the pauses short; a running operation
    // sends nothing more. The context itself is terminated by the destructor.
    void shutdown();

    // Both throw RebootNotSent when the panel answered "install" and the reboot could not be sent.
    bool updateApplication(std::string packagePath, std::string endpoint, Progress progress);
    // The install sequence on a package already read (the model reads it once for all panels).
    bool installPackage(std::shared_ptr<const std::string> package, std::string endpoint, Progress progress);
    bool updateImage(std::string json, std::string endpoint, Progress progress);
    bool rebootPanel(std::string endpoint, Progress progress);
    bool openSettings(std::string endpoint, Progress progress);
    bool closeDialogs(std::string endpoint, Progress progress);
    bool restartApp(std::string endpoint, Progress progress);
    bool userCommand(std::string endpoint, std::string commandLine, Progress progress);

private:
    struct Step {
        const char* command;
        std::string_view argument;
        bool withNul;
        bool waitForReply;
        bool longReply;  // the reply waits for the upload and the installation
        std::chrono::milliseconds pause;
        const char* progressAfter;  // null: nothing reported
    };

    struct Outcome {
        bool done = false;          // every step went out (and was answered where awaited)
        std::size_t stepsDone = 0;  // steps sent, and answered where awaited
    };

    Outcome run(const std::string& endpoint, const Progress& progress, const char* firstText,
                const char* connectedText, const std::vector<Step>& steps);
    std::string send(zmq::socket_t& socket, std::string_view command, std::string_view argument, bool waitForReply);
    std::string sendWithNul(zmq::socket_t& socket, std::string_view command, std::string_view argument,
                            bool waitForReply);
    void pause(std::chrono::milliseconds duration);
    bool stopping();

    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds installTimeout_;
    zmq::context_t context_;
    std::mutex pauseMutex_;
    std::condition_variable pauseWake_;
    bool stopping_ = false;
};
