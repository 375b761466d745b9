// Assembling, starting and stopping the in-process keyword server.
#include "KeywordServer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <lumeko/devices/ulmex/UlmexService.h>
#include <lumeko/server/HostInterface.h>

namespace zantero {

using namespace lumeko::server;
using lumeko::devices::quintor::KeywordProviderQuintor;
using lumeko::devices::quintor::QuintorDriverPoolStandalone;
using lumeko::devices::tavrino::KeywordProviderTavrino;
using lumeko::devices::tavrino::TavrinoDriverPoolStandalone;
using lumeko::devices::ulmex::DiscoverySettings;
using lumeko::devices::ulmex::UlmexService;
using lumeko::devices::wzq::KeywordProviderWzq;
using lumeko::devices::wzq::WzqDriverPoolStandalone;

namespace {
constexpr std::uint16_t kControlPort = 27999;
// The one model name the Tavrino provider is created with and registered under in root.
constexpr const char* kTavrinoModel = "VQN7";
}  // namespace

// Finds an earlier entry by type, erases every copy of its pointer from the registration list,
// drops the map entry, then appends the new service. A replacement therefore moves to the end: [A,
// B, C] with B replaced by D becomes [A, C, D].
void registerService(ServiceResolver& resolver, std::type_index type, std::shared_ptr<ISingleton> service) {
    if (auto old = resolver.services.find(type); old != resolver.services.end()) {
        auto& list = resolver.registered;
        list.erase(std::remove(list.begin(), list.end(), old->second), list.end());
        resolver.services.erase(old);
    }
    resolver.services.emplace(type, service);
    resolver.registered.push_back(std::move(service));
}

// Each overload keys by typeid of its parameter type, so all providers of one type share one key.
// In start, each Wzq or Quintor provider replaces the one registered before it, leaving the last
// model in map order in the resolver, while root still gets every model.
#define ZANTERO_TYPED_REGISTER(T)                                                  \
    void registerService(ServiceResolver& resolver, std::shared_ptr<T> s) {        \
        registerService(resolver, std::type_index(typeid(T)), std::static_pointer_cast<ISingleton>(s)); \
    }
ZANTERO_TYPED_REGISTER(KeywordService)
ZANTERO_TYPED_REGISTER(KeywordProviderStore)
ZANTERO_TYPED_REGISTER(KeywordProviderRoot)
ZANTERO_TYPED_REGISTER(KeywordProviderTavrino)
ZANTERO_TYPED_REGISTER(KeywordProviderWzq)
ZANTERO_TYPED_REGISTER(KeywordProviderQuintor)
ZANTERO_TYPED_REGISTER(KeywordServerService)
#undef ZANTERO_TYPED_REGISTER

DiscoverySettings launcherDiscoverySettings(bool readAllowSecure) {
    DiscoverySettings settings;
    settings.discoverRemoteDevices = false;
    settings.discoverLocalDevices = true;
    settings.autoConnect = true;
    settings.subscribeEvents = true;
    settings.allowSecure = false;
    settings.keepAlive = true;
    settings.verboseDiscovery = false;
    settings.maxParallelConnects = 20;
    // Only the control variant asks for the variable. A value of "1" sets allowSecure; "true",
    // "01" or an unset variable leave it false.
    if (readAllowSecure) {
        const char* value = std::getenv("LUMEKO_ALLOW_SECURE");
        settings.allowSecure = value != nullptr && std::strcmp(value, "1") == 0;
    }
    return settings;
}

// The control variant gets the fixed port and an mDNS object; the designer variant gets port 0 and
// no mDNS object.
KeywordServer::KeywordServer(Variant variant)
    : port(variant == Variant::Control ? kControlPort : 0), variant_(variant) {
    if (variant_ == Variant::Control) mdns = std::make_unique<lumeko::devices::mdns::Mdns>();
}

// Does not call stop. What start brought up, the process-wide audio-network service included, is
// taken down only by stop.
KeywordServer::~KeywordServer() = default;

void KeywordServer::start() {
    const bool control = variant_ == Variant::Control;
    // Each start builds a new context and new services, replacing any left from an earlier start.
    context = std::make_shared<EntityContext>();
    started_ = true;  // from here on stop has something to take down, even if start fails
    // The hook captures a weak pointer, so the context does not keep itself alive through its own
    // hook. It commits a run that succeeded and rolls back one that failed.
    context->registerExecutionHooks(nullptr, [weak = std::weak_ptr<EntityContext>(context)](bool succeeded) {
        if (auto c = weak.lock()) succeeded ? c->commit() : c->rollback();
    });
    auto db = context->db();
    auto* queue = static_cast<ContextQueue*>(context.get());
    auto services = context->services();
    keywordService = std::make_shared<KeywordService>(db, queue, services);
    store = std::make_shared<KeywordProviderStore>(db, queue, services);
    root = std::make_shared<KeywordProviderRoot>(db, queue, services);
    keywordServerService = std::make_shared<KeywordServerService>(db, queue, services);

    if (control) {
        auto tavrino = std::make_shared<TavrinoDriverPoolStandalone>();
        tavrinoPool = tavrino;
        tavrinoProvider = std::make_shared<KeywordProviderTavrino>(db, queue, services, kTavrinoModel);
        tavrinoProvider->setDriverPool(tavrinoPool.get());

        wzqPool = std::make_shared<WzqDriverPoolStandalone>();
        // Cleared because a start after stop refills the maps; otherwise providers from the
        // earlier start would stay.
        wzqProviders.clear();
        for (const auto& model : KeywordProviderWzq::models()) {
            wzqProviders[model] = std::make_shared<KeywordProviderWzq>(db, queue, services, model);
            wzqProviders[model]->setDriverPool(wzqPool.get());
        }
        quintorPool = std::make_shared<QuintorDriverPoolStandalone>();
        quintorProviders.clear();
        for (const auto& model : KeywordProviderQuintor::models()) {
            quintorProviders[model] = std::make_shared<KeywordProviderQuintor>(db, queue, services, model);
            quintorProviders[model]->setDriverPool(quintorPool.get());
        }
    }

    registerService(*services, keywordService);
    registerService(*services, store);
    registerService(*services, root);
    if (control) {
        registerService(*services, tavrinoProvider);
        for (const auto& [model, provider] : wzqProviders) registerService(*services, provider);
        for (const auto& [model, provider] : quintorProviders) registerService(*services, provider);
    }
    registerService(*services, keywordServerService);

    websocketServer = std::make_shared<KeywordWebsocketServer>(context);

    // Root holds raw pointers; the providers stay owned by this object's members.
    root->registerProvider("store", store.get());
    if (control) {
        root->registerProvider(kTavrinoModel, tavrinoProvider.get());
        for (const auto& [model, provider] : wzqProviders) root->registerProvider(model, provider.get());
        for (const auto& [model, provider] : quintorProviders) root->registerProvider(model, provider.get());
    }

    temporaryFolder_ = HostInterface::createTemporaryDirectory();
    auto files = std::make_shared<FileContainer>(temporaryFolder_, false);

    const DiscoverySettings settings = launcherDiscoverySettings(control);
    UlmexService::getInstance().start(std::optional<DiscoverySettings>(settings));

    context->initialize();
    context->setFileContainer(files);
    context->loadEntities();
    context->initializeServices();
    context->activate();

    // The task queue starts before the WebSocket server listens, so a peer's first message finds
    // the queue running.
    context->start();
    // With port 0 the system picks the port; url() reads the one actually bound.
    websocketServer->start(true, port);
}

void KeywordServer::stop() {
    // A stop without a start, or a second stop, does nothing. started_ is already true when start
    // failed part-way, so that case is still taken down.
    if (!started_) return;
    started_ = false;
    // The designer variant leaves all three pools empty and skips them. The control variant takes
    // its pools offline before anything else.
    for (const auto& pool : {std::static_pointer_cast<DriverPool>(tavrinoPool), std::static_pointer_cast<DriverPool>(wzqPool),
                             std::static_pointer_cast<DriverPool>(quintorPool)})
        if (pool) pool->goOffline();
    if (context) {
        // The WebSocket server stops first so no new messages come in, then the queue stops,
        // before the services are shut down.
        if (websocketServer) websocketServer->stop();
        context->stop();
        context->shutdownServices();
        context->deactivate();
        context->release();
    }
    UlmexService::getInstance().stop();
    removeTemporaryFolder();
}

QString KeywordServer::url() const {
    return QStringLiteral("ws://localhost:") + QString::number(websocketServer ? websocketServer->getPort() : 0);
}

void KeywordServer::removeTemporaryFolder() {
    // Clearing the path after removal makes a second call do nothing.
    if (temporaryFolder_.empty()) return;
    HostInterface::remove(temporaryFolder_);
    temporaryFolder_.clear();
}

}  // namespace zantero
