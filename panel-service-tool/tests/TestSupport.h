// Test support: the Qt application object, temporary settings and the Python panel peer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace kdmtest {

// A panel command service played by /usr/bin/python3 with a REP socket; records every request.
class PanelPeer {
public:
    enum class Mode { Reply, Silent };
    // A command word whose answer the panel holds for a while.
    struct Delay {
        const char* command;
        double seconds;
    };
    // goneAfter: a command word 2 s after whose answer the panel closes its socket and takes nothing more.
    explicit PanelPeer(Mode mode = Mode::Reply, double lifetimeSeconds = 120.0, const std::vector<Delay>& delays = {},
                       const char* goneAfter = nullptr);
    ~PanelPeer();
    PanelPeer(const PanelPeer&) = delete;
    PanelPeer& operator=(const PanelPeer&) = delete;

    int port() const { return port_; }
    QString portText() const { return QString::number(port_); }
    std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    // Every request so far, each as its frames.
    std::vector<std::vector<QByteArray>> requests() const;
    // When each request arrived at the panel, in seconds of CLOCK_MONOTONIC (the clock of
    // std::chrono::steady_clock, see steadySeconds).
    std::vector<double> arrivals() const;
    // Waits (at most the limit) until at least n requests were recorded.
    std::vector<std::vector<QByteArray>> waitForRequests(std::size_t n,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
    QTemporaryDir dir_;
    QString record_;
    std::unique_ptr<QProcess> process_;
    int port_ = 0;
};

// A frame as the wire carries it.
QByteArray frame(const char* text);
QByteArray frameWithNul(const char* text);
std::vector<QByteArray> request(const char* command, const QByteArray& argument);

// Sets an environment variable for the object's life, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

// Points the user- and system-scope INI files at a fresh folder and clears the tool's settings; the
// user's data folder (XDG_DATA_HOME) is "<folder>/data" meanwhile.
class TemporarySettings {
public:
    TemporarySettings();
    ~TemporarySettings();
    void set(const QString& key, const QVariant& value);
    void remove(const QString& key);
    void setMachine(const QString& key, const QVariant& value);
    QString folder() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    std::unique_ptr<ScopedEnv> dataHome_;
};

// Collects Qt messages while alive.
class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    bool contains(const QString& text) const;
    QStringList messages() const;
};

// Now on the clock the panel peer stamps its requests with.
double steadySeconds();

// A TCP port nobody listens on at the moment of the call.
int freePort();

QString testsDir();

}  // namespace kdmtest

#include <functional>

#include "Service.h"

namespace kdmtest {

// Runs the event loop until the condition holds or the limit passes; the condition's last value.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Records as the discovery handlers build them.
Service panelRecord(const QString& instance, const QString& ip, const QString& port, int interfaceIndex,
                    const QMap<QString, QString>& txt);
Service commandRecord(const QString& instance, const QString& ip, const QString& port);
Service removalRecord(const QString& instance, const char* type);

}  // namespace kdmtest
