// Server application base: entity context, keyword services and the LNP endpoint.
#include "lumeko/server/Application.h"

#include <mutex>
#include <vector>

#include <lumeko/common/log/Logger.h>

#include "LnpServer.h"
#include "lumeko/framework/Trace.h"
#include "lumeko/server/EntityContext.h"
#include "lumeko/server/KeywordServer.h"
#include "lumeko/server/Keywords.h"

namespace lumeko::server {

using lumeko::framework::trace;

namespace {
template <class... Args>
void logWarn(fmt::format_string<Args...> format, Args&&... args) {
    // Without a Server logger, the message is silently dropped.
    if (auto logger = lumeko::common::log::getLogger(lumeko::common::log::LoggerID::Server))
        logger->warn(format, std::forward<Args>(args)...);
}
template <class... Args>
void logInfo(fmt::format_string<Args...> format, Args&&... args) {
    if (auto logger = lumeko::common::log::getLogger(lumeko::common::log::LoggerID::Server))
        logger->info(format, std::forward<Args>(args)...);
}
}  // namespace

// Private is shared so that queued tasks and LNP callbacks can hold weak references to it; once
// the Application is gone, those callbacks do nothing.
struct Application::Private : std::enable_shared_from_this<Application::Private> {
    // States move forward only: create sets Created, run sets Running, teardown sets TornDown.
    enum class State { Constructed, Created, Running, TornDown };
    // The mutex guards state, context, globals, lnp and callbacks.
    std::mutex mutex;
    State state = State::Constructed;
    std::shared_ptr<SingletonRegistry> globals;
    std::shared_ptr<EntityContext> context;
    std::unique_ptr<LnpServer> lnp;
    std::vector<EventCallback> callbacks;

    // Queues a task on the context's queue; logs and drops it when that queue does not run.
    bool post(const std::string& traceName, std::function<void()> task);
    // One keyword message's work, on the context's queue. Its changes go to every client; its
    // other events answer it and go to reply, or to the callbacks for an in-process message
    // (no reply).
    void process(const std::string& message, const LnpServer::Reply* reply);

    void publish(const std::string& event) {
        {
            std::lock_guard lock(mutex);
            // The broadcast happens under the lock, so teardown cannot move lnp away during the
            // call.
            if (lnp) lnp->broadcast(event);
        }
        notifyInProcess(event);
    }
    void notifyInProcess(const std::string& event) {
        std::vector<EventCallback> targets;
        {
            std::lock_guard lock(mutex);
            // The callbacks are copied under the lock and called outside it. This way a callback
            // may call keywordOnEvent without deadlocking, and teardown clearing the list does not
            // disturb a running loop.
            targets = callbacks;
        }
        for (const auto& callback : targets) callback(event);
    }
};

Application::Application(int&, char**) : d(std::make_shared<Private>()) {}

Application::~Application() {
    // Only a running application is torn down here; one that was only created is left as is.
    if (d->state == Private::State::Running) teardown();
}

void Application::create() {
    auto context = std::make_shared<EntityContext>();
    // The hook holds a weak pointer so the context does not keep itself alive. A succeeded task
    // commits; a failed one rolls back.
    context->registerExecutionHooks(nullptr, [weak = std::weak_ptr<EntityContext>(context)](bool succeeded) {
        if (auto c = weak.lock()) succeeded ? c->commit() : c->rollback();
    });
    auto db = context->db();
    auto services = context->services();
    auto keywordService = std::make_shared<KeywordService>(db, context.get(), services);
    auto store = std::make_shared<KeywordProviderStore>(db, context.get(), services);
    auto root = std::make_shared<KeywordProviderRoot>(db, context.get(), services);
    auto serverService = std::make_shared<KeywordServerService>(db, context.get(), services);
    for (std::shared_ptr<ISingleton> s : std::initializer_list<std::shared_ptr<ISingleton>>{
             keywordService, store, root, serverService}) {
        // typeid of the dereferenced pointer gives the concrete class, so
        // find<KeywordServerService>() can locate it later.
        services->services[std::type_index(typeid(*s))] = s;
        services->registered.push_back(s);
    }
    root->registerProvider("store", store.get());
    auto globals = std::make_shared<SingletonRegistry>();
    globals->set(std::type_index(typeid(EntityContext)), context);
    // The context is initialised only after every keyword service has been registered.
    context->initialize();
    {
        std::lock_guard lock(d->mutex);
        d->context = context;
        d->globals = globals;
        d->state = Private::State::Created;
    }
    // populate runs after the lock is released, because putEntity takes the same non-recursive
    // mutex.
    populate();
}

void Application::run() {
    std::weak_ptr<Private> weak = d;
    auto lnp = std::make_unique<LnpServer>(
        name(),
        [weak, traceName = name()](std::function<void()> task) {
            auto self = weak.lock();
            // Returning false tells the LNP server the task was dropped: either Private is gone or
            // the queue does not run.
            return self && self->post(traceName, std::move(task));
        },
        [weak](const std::string& message, const LnpServer::Reply& reply) {
            if (auto self = weak.lock()) self->process(message, &reply);
        },
        [](const std::string& client, std::size_t unreported) {
            // A hello names the client as it likes: the log gets a bounded part of it.
            constexpr std::size_t kLoggedNameChars = 200;
            // For example, a 250-character name is logged as its first 200 characters followed by
            // "...".
            const std::string name = client.size() > kLoggedNameChars ? client.substr(0, kLoggedNameChars) + "..." : client;
            if (unreported == 0)
                logInfo("LNP client connected: {}", name);
            else
                logInfo("LNP client connected: {} ({} more hello lines not logged)", name, unreported);
        });
    // Until the state becomes Running below, post drops every message, including those from
    // clients that connect in the meantime.
    lnp->start();
    d->context->activate();
    d->context->start();
    std::lock_guard lock(d->mutex);
    d->lnp = std::move(lnp);
    d->state = Private::State::Running;
}

void Application::teardown() {
    std::unique_ptr<LnpServer> lnp;
    std::shared_ptr<EntityContext> context;
    {
        std::lock_guard lock(d->mutex);
        // lnp is taken out and TornDown is set under the lock, so post refuses new work from now
        // on.
        lnp = std::move(d->lnp);
        context = d->context;
        d->state = Private::State::TornDown;
        d->callbacks.clear();
    }
    // stop joins the LNP thread, and that thread may be waiting on the mutex in post. Stopping
    // outside the lock avoids that deadlock.
    if (lnp) lnp->stop();
    if (context) {
        // The context is shut down in reverse of setup: its queue stops, then it is deactivated,
        // its services shut down, and it is released.
        context->stop();
        context->deactivate();
        context->shutdownServices();
        context->release();
    }
}

std::string Application::getEndpoint() const {
    std::lock_guard lock(d->mutex);
    // The result is empty before run and after teardown; the port is the one the LNP server bound
    // on loopback.
    return d->lnp ? "tcp://127.0.0.1:" + std::to_string(d->lnp->port()) : std::string();
}

std::shared_ptr<SingletonRegistry> Application::getGlobals() const {
    std::lock_guard lock(d->mutex);
    return d->globals;
}

void Application::keywordHandleMessage(const std::string& message) {
    // A null reply marks an in-process message, whose answers go to the callbacks. A dropped post
    // has already been logged inside post.
    d->post(name(), [weak = std::weak_ptr<Private>(d), message] {
        if (auto self = weak.lock()) self->process(message, nullptr);
    });
}

bool Application::Private::post(const std::string& traceName, std::function<void()> task) {
    std::shared_ptr<EntityContext> current;
    {
        std::lock_guard lock(mutex);
        // The context is used only while Running; in any other state the task is dropped.
        if (state == State::Running) current = context;
    }
    if (!current) {
        trace(traceName + "::keywordHandleMessage dropped (server not running)");
        logWarn("keyword message dropped: the server application is not running");
        return false;
    }
    // The context may refuse the task when its own queue does not run.
    if (current->post(std::move(task))) return true;
    logWarn("keyword message dropped: the task queue does not run");
    return false;
}

void Application::Private::process(const std::string& message, const LnpServer::Reply* reply) {
    std::shared_ptr<EntityContext> current;
    {
        std::lock_guard lock(mutex);
        current = context;
    }
    auto service = current ? current->services()->find<KeywordServerService>() : nullptr;
    // Without a context or a keyword server service, the message is ignored without an answer.
    if (!service) return;
    auto events = service->process(message);
    // Every line client gets a change, so one whose line no client could take is refused: the
    // change is rolled back and the sender gets an error.
    for (const auto& event : events) {
        // Every change is checked before any event is delivered. A single oversized change rolls
        // back the database and replaces the whole batch with one error, which is not a change, so
        // it reaches only the sender.
        if (isChangeEvent(event) && !LnpServer::eventFits(event)) {
            current->db()->rollback();
            events = {nlohmann::json{{"event", "error"},
                                     {"message", "the change would be a line longer than " +
                                                     std::to_string(LnpServer::kMaxLineBytes) + " bytes"}}
                          .dump()};
            break;
        }
    }
    for (const auto& event : events) {
        // Changes go to everyone. Other events go to the asking LNP client, or to the callbacks
        // when there is no reply.
        if (isChangeEvent(event))  // replies to one client never fill another's backlog
            publish(event);
        else if (reply)
            (*reply)(event);
        else
            notifyInProcess(event);
    }
}

void Application::keywordOnEvent(EventCallback callback) {
    bool accepted = false;
    {
        std::lock_guard lock(d->mutex);
        // Callbacks are accepted in Created as well as Running, so they can be registered between
        // create and run.
        if (d->state == Private::State::Created || d->state == Private::State::Running) {
            d->callbacks.push_back(std::move(callback));
            accepted = true;
        }
    }
    if (accepted) return;
    trace(name() + "::keywordOnEvent dropped (server not running)");
    logWarn("keyword event callback dropped: the server application is not running");
}

void Application::putEntity(const std::string& key, const std::string& typeId, const std::string& json) {
    std::shared_ptr<EntityContext> context;
    {
        std::lock_guard lock(d->mutex);
        context = d->context;
    }
    if (!context) return;
    // While the context runs, the write goes through its work call; before that, the database is
    // written directly. Returns without effect before create.
    if (context->isRunning())
        context->work([&](EntityContext& c) { c.db()->put(key, typeId, nlohmann::json::parse(json)); });
    else
        context->db()->put(key, typeId, nlohmann::json::parse(json));
}

}  // namespace lumeko::server
