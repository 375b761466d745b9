// Keyword WebSocket server: the sockets live on a thread of their own; messages run on the
// entity context's queue; changes go to the in-process callbacks and every peer, replies to
// the one that asked.
#include "lumeko/server/KeywordServer.h"

#include <mutex>
#include <stdexcept>

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include <lumeko/common/log/Logger.h>

#include "OriginCheck.h"
#include "lumeko/server/Keywords.h"
#include "websocketaccept.h"
#include "lumeko/framework/Trace.h"

namespace lumeko::server {

using lumeko::framework::trace;

class KeywordSocketWorker : public QObject {
    Q_OBJECT
public:
    std::function<void(std::string)> onMessage;

    bool listen(bool loopbackOnly, quint16 port) {
        server_ = new QWebSocketServer(QStringLiteral("KeywordWebsocketServer"), QWebSocketServer::NonSecureMode, this);
        connect(server_, &QWebSocketServer::originAuthenticationRequired, this,
                [](QWebSocketCorsAuthenticator* auth) { auth->setAllowed(isLoopbackOrigin(auth->origin())); });
        connect(server_, &QWebSocketServer::newConnection, this, &KeywordSocketWorker::attach);
        // Through the acceptor: it hands a connection over only with its request complete (unmasked closes).
        return lumeko::qt::WebSocketAcceptor::listenFor(
            server_, loopbackOnly ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(QHostAddress::Any), port);
    }
    int port() const { return lumeko::qt::WebSocketAcceptor::portOf(server_); }
    void close() {
        for (QWebSocket* socket : std::as_const(peers_)) {
            socket->disconnect(this);
            socket->close();
            delete socket;
        }
        peers_.clear();
        delete server_;
        server_ = nullptr;
    }
    // The peer whose message is being handled (inside onMessage), none otherwise.
    QWebSocket* messageSender() const { return qobject_cast<QWebSocket*>(sender()); }

    void broadcast(const QString& event) {
        // Dropping a peer changes the list: walk a copy.
        const QList<QWebSocket*> peers = peers_;
        for (QWebSocket* socket : peers) sendTo(socket, event);
    }
    // A reply goes to the peer that asked only, if it is still here.
    void reply(const QPointer<QWebSocket>& peer, const QString& event) {
        if (peer && peers_.contains(peer.data())) sendTo(peer.data(), event);
    }
    void sendTo(QWebSocket* socket, const QString& event) {
        if (socket->bytesToWrite() > KeywordWebsocketServer::kMaxPeerBacklog) {
            if (auto logger = lumeko::common::log::getLogger(lumeko::common::log::LoggerID::Server))
                logger->warn("keyword WebSocket peer dropped: it does not read what it is sent");
            peers_.removeAll(socket);
            socket->disconnect(this);
            socket->abort();
            socket->deleteLater();
            return;
        }
        socket->sendTextMessage(event);
    }

private:
    void attach() {
        while (QWebSocket* socket = server_->nextPendingConnection()) {
            socket->setMaxAllowedIncomingFrameSize(KeywordWebsocketServer::kMaxMessageBytes);
            socket->setMaxAllowedIncomingMessageSize(KeywordWebsocketServer::kMaxMessageBytes);
            if (peers_.size() >= KeywordWebsocketServer::kMaxPeers) {
                refuse(socket);
                continue;
            }
            peers_.append(socket);
            connect(socket, &QWebSocket::textMessageReceived, this,
                    [this](const QString& text) {
                        if (onMessage) onMessage(text.toStdString());
                    });
            connect(socket, &QWebSocket::disconnected, this, [this, socket] {
                peers_.removeAll(socket);
                socket->deleteLater();
            });
        }
    }

    // Closed with a reason; one that does not answer the close is cut off soon after.
    void refuse(QWebSocket* socket) {
        socket->setParent(this);
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(kRefusedCloseMs, socket, [socket] { socket->abort(); });
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many connections"));
    }

    static constexpr int kRefusedCloseMs = 2000;
    QWebSocketServer* server_ = nullptr;
    QList<QWebSocket*> peers_;
};

struct KeywordWebsocketServer::Private : std::enable_shared_from_this<Private> {
    std::shared_ptr<EntityContext> context;
    std::mutex mutex;
    bool running = false;
    QThread* thread = nullptr;
    KeywordSocketWorker* worker = nullptr;
    int port = 0;
    std::vector<EventCallback> callbacks;

    // Where a message came from: a WebSocket peer (gone when the pointer is empty) or, for
    // none, an in-process caller.
    struct Origin {
        bool fromPeer = false;
        QPointer<QWebSocket> peer;  // dereferenced on the sockets' thread only
    };

    // The message moves into the task: a large one is not copied again.
    void dispatch(std::string message, Origin origin) {
        std::weak_ptr<Private> weak = weak_from_this();
        const bool queued = context->post([weak, message = std::move(message), origin = std::move(origin)] {
            auto self = weak.lock();
            if (!self) return;
            auto service = self->context->services()->find<KeywordServerService>();
            const auto events = service ? service->process(message)
                                        : std::vector<std::string>{
                                              nlohmann::json{{"event", "error"},
                                                             {"message", "no keyword server service"}}.dump()};
            for (const auto& event : events) {
                if (isChangeEvent(event))
                    self->publish(event);
                else
                    self->reply(origin, event);
            }
        });
        if (!queued) trace("KeywordWebsocketServer dropped a message: task queue not running");
    }

    // Replies go to the asking peer only, so that one peer's requests never fill another's
    // backlog (the designer's own client among them).
    void reply(const Origin& origin, const std::string& event) {
        if (!origin.fromPeer) {
            std::vector<EventCallback> targets;
            {
                std::lock_guard lock(mutex);
                targets = callbacks;
            }
            for (const auto& callback : targets) callback(event);
            return;
        }
        std::lock_guard lock(mutex);
        if (running && worker) {
            QMetaObject::invokeMethod(worker, [w = worker, peer = origin.peer, text = QString::fromStdString(event)] {
                w->reply(peer, text);
            }, Qt::QueuedConnection);
        }
    }

    void publish(const std::string& event) {
        std::vector<EventCallback> targets;
        {
            std::lock_guard lock(mutex);
            targets = callbacks;
            if (running && worker) {
                QMetaObject::invokeMethod(worker, [w = worker, text = QString::fromStdString(event)] {
                    w->broadcast(text);
                }, Qt::QueuedConnection);
            }
        }
        for (const auto& callback : targets) callback(event);
    }
};

KeywordWebsocketServer::KeywordWebsocketServer(std::shared_ptr<EntityContext> context)
    : d(std::make_shared<Private>()) {
    d->context = std::move(context);
    trace("KeywordWebsocketServer::KeywordWebsocketServer");
}

KeywordWebsocketServer::~KeywordWebsocketServer() {
    stop();
    trace("KeywordWebsocketServer::~KeywordWebsocketServer");
}

void KeywordWebsocketServer::start(bool loopbackOnly, std::uint16_t port) {
    trace("KeywordWebsocketServer::start " + std::to_string(port));
    stop();
    auto* thread = new QThread;
    thread->setObjectName(QStringLiteral("KeywordWebsocketServer"));
    auto* worker = new KeywordSocketWorker;
    std::weak_ptr<Private> weak = d;
    worker->onMessage = [weak, worker](std::string message) {
        if (auto self = weak.lock()) self->dispatch(std::move(message), {true, worker->messageSender()});
    };
    worker->moveToThread(thread);
    thread->start();
    bool listening = false;
    int bound = 0;
    QMetaObject::invokeMethod(worker, [&] {
        listening = worker->listen(loopbackOnly, port);
        bound = worker->port();
    }, Qt::BlockingQueuedConnection);
    if (!listening) {
        QMetaObject::invokeMethod(worker, [worker] { worker->close(); }, Qt::BlockingQueuedConnection);
        thread->quit();
        thread->wait();
        delete worker;
        delete thread;
        trace("KeywordWebsocketServer::start failed");
        throw std::runtime_error("KeywordWebsocketServer: cannot listen on port " + std::to_string(port));
    }
    {
        std::lock_guard lock(d->mutex);
        d->thread = thread;
        d->worker = worker;
        d->port = bound;
        d->running = true;
    }
    if (auto logger = lumeko::common::log::getLogger(lumeko::common::log::LoggerID::Server))
        logger->info("keyword WebSocket server listening on port {}", bound);
}

void KeywordWebsocketServer::stop() {
    QThread* thread = nullptr;
    KeywordSocketWorker* worker = nullptr;
    {
        std::lock_guard lock(d->mutex);
        if (!d->running) return;
        d->running = false;
        thread = d->thread;
        worker = d->worker;
        d->thread = nullptr;
        d->worker = nullptr;
        d->port = 0;
    }
    trace("KeywordWebsocketServer::stop");
    QMetaObject::invokeMethod(worker, [worker] { worker->close(); }, Qt::BlockingQueuedConnection);
    thread->quit();
    thread->wait();
    delete worker;
    delete thread;
}

int KeywordWebsocketServer::getPort() const {
    std::lock_guard lock(d->mutex);
    return d->port;
}

void KeywordWebsocketServer::handleMessage(const std::string& message) {
    {
        std::lock_guard lock(d->mutex);
        if (!d->running) {
            trace("KeywordWebsocketServer::handleMessage dropped (stopped)");
            return;
        }
    }
    d->dispatch(message, {});
}

void KeywordWebsocketServer::onEvent(EventCallback callback) {
    std::lock_guard lock(d->mutex);
    d->callbacks.push_back(std::move(callback));
}

}  // namespace lumeko::server

#include "KeywordWebsocketServer.moc"
