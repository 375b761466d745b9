// A complete keyword server inside a client program: entity context with its task queue,
// keyword service, providers, keyword server service and keyword WebSocket server, plus the
// audio-network service. The control variant adds the device providers with their driver
// pools and listens on 27999; the designer variant has the store only and a port the system
// chooses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <typeindex>

#include <QString>

#include <lumeko/devices/mdns/Mdns.h>
#include <lumeko/devices/quintor/KeywordProviderQuintor.h>
#include <lumeko/devices/tavrino/KeywordProviderTavrino.h>
#include <lumeko/devices/ulmex/DiscoverySettings.h>
#include <lumeko/devices/wzq/KeywordProviderWzq.h>
#include <lumeko/server/KeywordServer.h>

namespace zantero {

class KeywordServer {
public:
    enum class Variant { Control, Designer };

    explicit KeywordServer(Variant variant = Variant::Control);
    ~KeywordServer();
    KeywordServer(const KeywordServer&) = delete;
    KeywordServer& operator=(const KeywordServer&) = delete;

    // Builds and starts everything; again after stop it builds everything anew.
    void start();
    // Control variant: takes everything down and removes the temporary folder; the task queue
    // drops the messages that have not started, peers' "set"s too. A second stop, or a stop
    // before any start, does nothing.
    void stop();
    // "ws://localhost:<port>" of the keyword WebSocket server.
    QString url() const;
    // Removes the context's temporary folder (the designer's shut-down calls it itself).
    void removeTemporaryFolder();
    bool isStarted() const { return started_; }

    // Members, in construction order (the designer launcher stops them itself).
    std::shared_ptr<lumeko::server::EntityContext> context;
    std::shared_ptr<lumeko::server::KeywordService> keywordService;
    std::shared_ptr<lumeko::server::KeywordProviderStore> store;
    std::shared_ptr<lumeko::server::KeywordProviderRoot> root;
    std::shared_ptr<lumeko::server::KeywordServerService> keywordServerService;
    std::shared_ptr<lumeko::server::KeywordWebsocketServer> websocketServer;
    std::shared_ptr<lumeko::devices::tavrino::KeywordProviderTavrino> tavrinoProvider;
    std::shared_ptr<lumeko::devices::tavrino::ITavrinoDriverPool> tavrinoPool;
    std::map<std::string, std::shared_ptr<lumeko::devices::wzq::KeywordProviderWzq>> wzqProviders;
    std::shared_ptr<lumeko::devices::wzq::IWzqDriverPool> wzqPool;
    std::map<std::string, std::shared_ptr<lumeko::devices::quintor::KeywordProviderQuintor>> quintorProviders;
    std::shared_ptr<lumeko::devices::quintor::IQuintorDriverPool> quintorPool;
    std::unique_ptr<lumeko::devices::mdns::Mdns> mdns;  // control variant: lives with the server, unused
    std::uint16_t port;

private:
    Variant variant_;
    bool started_ = false;
    std::string temporaryFolder_;
};

// Registers the service under the type, replacing an earlier service of that type (which
// leaves the registration list; the others keep their order).
void registerService(lumeko::server::ServiceResolver& resolver, std::type_index type,
                     std::shared_ptr<lumeko::server::ISingleton> service);
void registerService(lumeko::server::ServiceResolver& resolver, std::shared_ptr<lumeko::server::KeywordService> s);
void registerService(lumeko::server::ServiceResolver& resolver, std::shared_ptr<lumeko::server::KeywordProviderStore> s);
void registerService(lumeko::server::ServiceResolver& resolver, std::shared_ptr<lumeko::server::KeywordProviderRoot> s);
void registerService(lumeko::server::ServiceResolver& resolver,
                     std::shared_ptr<lumeko::devices::tavrino::KeywordProviderTavrino> s);
void registerService(lumeko::server::ServiceResolver& resolver, std::shared_ptr<lumeko::devices::wzq::KeywordProviderWzq> s);
void registerService(lumeko::server::ServiceResolver& resolver,
                     std::shared_ptr<lumeko::devices::quintor::KeywordProviderQuintor> s);
void registerService(lumeko::server::ServiceResolver& resolver, std::shared_ptr<lumeko::server::KeywordServerService> s);

// The launchers' record for the audio-network service; the secure flag only when asked to
// read LUMEKO_ALLOW_SECURE and its value is exactly "1".
lumeko::devices::ulmex::DiscoverySettings launcherDiscoverySettings(bool readAllowSecure);

}  // namespace zantero
