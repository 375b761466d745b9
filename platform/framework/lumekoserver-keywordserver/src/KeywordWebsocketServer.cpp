// Keyword WebSocket server: the sockets live on an Asio thread of their own
// (KeywordSocketServer); messages run on the entity context's queue; changes go to the
// in-process callbacks and every peer, replies to the one that asked.
#include "lumeko/server/KeywordServer.h"

#include <mutex>
#include <optional>
#include <stdexcept>

#include <QString>

#include <lumeko/common/log/Logger.h>

#include "KeywordSocketServer.h"
#include "OriginCheck.h"
#include "lumeko/framework/Trace.h"
#include "lumeko/server/Keywords.h"

namespace lumeko::server {

using lumeko::framework::trace;
using detail::KeywordSocketServer;

namespace {

std::string errorEvent(const std::string& text) { return nlohmann::json{{"event", "error"}, {"message", text}}.dump(); }

// True for a "set": the one request that changes something (anything else only asks).
bool isChange(const std::string& message) {
    const auto request = parseKeywordJson(message);
    if (!request.is_object()) return false;
    const auto method = request.find("method");
    return method != request.end() && method->is_string() && *method == "set";
}

// A peer's message that has not started yet is worth its work while the peer is there; once
// the peer has gone by itself only its changes are (its answers would go to nobody); a peer
// the server dropped has nothing more done.
bool worthDoing(const KeywordSocketServer::Ticket& ticket, const std::string& message) {
    switch (ticket.peerFate()) {
    case KeywordSocketServer::PeerFate::Open:
        return true;
    case KeywordSocketServer::PeerFate::Closed:
        return isChange(message);
    case KeywordSocketServer::PeerFate::Dropped:
        break;
    }
    return false;
}

}  // namespace

struct KeywordWebsocketServer::Private : std::enable_shared_from_this<Private> {
    std::shared_ptr<EntityContext> context;
    std::mutex mutex;
    std::shared_ptr<KeywordSocketServer> sockets;  // empty while stopped
    std::vector<EventCallback> callbacks;

    std::shared_ptr<KeywordSocketServer> currentSockets() {
        std::lock_guard lock(mutex);
        return sockets;
    }

    // The events of one message, on the context's queue. A change is sent to every client,
    // so one that a client could not take (over kMaxMessageBytes) is refused: the change is
    // rolled back and the sender gets an error.
    std::vector<std::string> process(const std::string& message) {
        auto service = context->services()->find<KeywordServerService>();
        if (!service) return {errorEvent("no keyword server service")};
        auto events = service->process(message);
        for (const auto& event : events) {
            if (isChangeEvent(event) && event.size() > kMaxMessageBytes) {
                context->db()->rollback();
                return {errorEvent("the change would be an event larger than " + std::to_string(kMaxMessageBytes) +
                                   " bytes")};
            }
        }
        return events;
    }

    // A message from a peer (with its ticket) or from an in-process caller (without).
    void dispatch(std::string message, std::optional<KeywordSocketServer::Ticket> ticket,
                  std::shared_ptr<KeywordSocketServer> from) {
        std::weak_ptr<Private> weak = weak_from_this();
        const bool queued = context->post([weak, message = std::move(message), ticket, from] {
            auto self = weak.lock();
            if (!self) return;
            if (ticket && !worthDoing(*ticket, message)) {
                from->finished(*ticket, {}, {});
                return;
            }
            std::vector<std::string> replies;
            std::vector<std::string> changes;
            for (auto& event : self->process(message)) (isChangeEvent(event) ? changes : replies).push_back(std::move(event));
            if (!changes.empty()) self->notify(changes);
            if (ticket) {
                from->finished(*ticket, std::move(replies), std::move(changes));
                return;
            }
            self->notify(replies);
            if (!changes.empty())
                if (auto sockets = self->currentSockets()) sockets->finished({}, {}, std::move(changes));
        });
        if (queued) return;
        trace("KeywordWebsocketServer dropped a message: task queue not running");
        if (ticket) from->finished(*ticket, {}, {});  // the peer's share of the work is over
    }

    void notify(const std::vector<std::string>& events) {
        std::vector<EventCallback> targets;
        {
            std::lock_guard lock(mutex);
            targets = callbacks;
        }
        for (const auto& event : events)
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
    std::weak_ptr<Private> weak = d;
    detail::KeywordSocketLimits limits;
    limits.maxMessageBytes = kMaxMessageBytes;
    limits.maxPeers = kMaxPeers;
    limits.maxPeerBacklog = kMaxPeerBacklog;
    limits.backlogTime = kPeerBacklogTime;
    limits.hardPeerBacklog = kHardPeerBacklog;
    auto sockets = std::make_shared<KeywordSocketServer>(
        limits, [](const std::string& origin) { return isLoopbackOrigin(QString::fromStdString(origin)); });
    std::weak_ptr<KeywordSocketServer> weakSockets = sockets;
    sockets->setMessageHandler([weak, weakSockets](std::string message, KeywordSocketServer::Ticket ticket) {
        auto self = weak.lock();
        auto from = weakSockets.lock();
        if (self && from) self->dispatch(std::move(message), ticket, std::move(from));
    });
    try {
        sockets->start(loopbackOnly, port);
    } catch (const std::exception& e) {
        trace("KeywordWebsocketServer::start failed");
        throw std::runtime_error("KeywordWebsocketServer: cannot listen on port " + std::to_string(port) + " (" +
                                 e.what() + ")");
    }
    {
        std::lock_guard lock(d->mutex);
        d->sockets = sockets;
    }
    if (auto logger = lumeko::common::log::getLogger(lumeko::common::log::LoggerID::Server))
        logger->info("keyword WebSocket server listening on port {}", sockets->port());
}

void KeywordWebsocketServer::stop() {
    std::shared_ptr<KeywordSocketServer> sockets;
    {
        std::lock_guard lock(d->mutex);
        sockets = std::exchange(d->sockets, nullptr);
    }
    if (!sockets) return;
    trace("KeywordWebsocketServer::stop");
    sockets->stop();
}

int KeywordWebsocketServer::getPort() const {
    auto sockets = d->currentSockets();
    return sockets ? sockets->port() : 0;
}

void KeywordWebsocketServer::handleMessage(const std::string& message) {
    if (!d->currentSockets()) {
        trace("KeywordWebsocketServer::handleMessage dropped (stopped)");
        return;
    }
    d->dispatch(message, std::nullopt, nullptr);
}

void KeywordWebsocketServer::onEvent(EventCallback callback) {
    std::lock_guard lock(d->mutex);
    d->callbacks.push_back(std::move(callback));
}

}  // namespace lumeko::server
