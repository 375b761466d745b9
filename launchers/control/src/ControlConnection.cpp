// The control launcher's connection step and its in-process keyword bridge. The bridge is
// used from the viewer's threads while the GUI thread restarts the server: it reaches the
// server only through a shared pointer copied under a mutex, which is empty while stopped.
#include "ControlConnection.h"

#include <functional>
#include <mutex>
#include <string>

#include "launchercategory.h"

namespace zantero {

namespace {

// Holds the server the bridge forwards to. get hands out a copy of the shared pointer, so a caller
// keeps that server alive through its call even if set(nullptr) runs on another thread meanwhile.
struct BridgeTarget {
    std::mutex mutex;
    std::shared_ptr<lumeko::server::KeywordWebsocketServer> server;

    std::shared_ptr<lumeko::server::KeywordWebsocketServer> get() {
        std::lock_guard lock(mutex);
        return server;
    }
    void set(std::shared_ptr<lumeko::server::KeywordWebsocketServer> s) {
        std::lock_guard lock(mutex);
        server = std::move(s);
    }
};

BridgeTarget& bridgeTarget() {
    static BridgeTarget target;
    return target;
}

// Neither lambda captures the server. Each looks it up on every call, so after a restart the same
// bridge reaches the new server.
void installInprocBridge(zt7::client::ViewerGuiApplication& viewer) {
    viewer.setKeywordServiceInProcess(
        [](const std::string& message) {
            // Dropped while the in-process server is stopped.
            if (auto server = bridgeTarget().get()) server->handleMessage(message);
        },
        [](std::function<void(const std::string&)> callback) {
            // The subscription takes effect only if a server is set when the viewer makes this
            // call; one made while stopped is not registered.
            if (auto server = bridgeTarget().get())
                server->onEvent([callback](const std::string& event) { callback(event); });
        });
}

// If start throws, the target and the viewer's bridge are left as they were, and the failure is
// only logged.
void startAndBridge(zt7::client::ViewerGuiApplication& viewer, KeywordServer& server) {
    qCInfo(launcher) << "starting server";
    try {
        server.start();
    } catch (const std::exception& e) {
        qCWarning(launcher) << "the in-process keyword server did not start:" << e.what();
        return;
    }
    bridgeTarget().set(server.websocketServer);
    installInprocBridge(viewer);
}

}  // namespace

void stopInprocServer(KeywordServer& server) {
    // The target is cleared before the server stops, so a message arriving from here on is dropped
    // instead of reaching a server being taken down.
    bridgeTarget().set(nullptr);
    try {
        server.stop();
    } catch (const std::exception& e) {
        qCWarning(launcher) << "stopping the in-process keyword server failed:" << e.what();
    }
}

void connectToServerOnKeywordServerSelectionChanged(zt7::client::ViewerGuiApplication& viewer,
                                                    std::unique_ptr<KeywordServer>& server, const QString& selection,
                                                    bool reload) {
    const bool inproc = selection == QStringLiteral("inproc");
    // "inproc" with reload stops a running server and restarts it. "inproc" without reload goes
    // straight to start. A URL, or an empty selection, stops it first.
    if (!(inproc && !reload) && server) {
        qCInfo(launcher) << "stopping server";
        stopInprocServer(*server);
    }
    if (!inproc) {
        if (!selection.isEmpty()) {
            qCInfo(launcher) << "setting client url";
            viewer.setKeywordServiceUrl(selection);
        }
        return;
    }
    // The server object is allocated once and reused by every later start.
    if (!server) {
        qCInfo(launcher) << "allocating server";
        server = std::make_unique<KeywordServer>();
    }
    startAndBridge(viewer, *server);
}

// Unlike the selection path, the server is destroyed here, so each in-process start uses a fresh
// object.
void connectToServer(zt7::client::ViewerGuiApplication& viewer, std::unique_ptr<KeywordServer>& server,
                     const QString& url) {
    if (server) {
        stopInprocServer(*server);
        server.reset();
    }
    if (!url.isEmpty()) {
        viewer.setKeywordServiceUrl(url);
        return;
    }
    server = std::make_unique<KeywordServer>();
    startAndBridge(viewer, *server);
}

}  // namespace zantero
