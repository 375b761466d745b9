// The server application base: create builds the entity context with its keyword services,
// run starts its task queue and the LNP endpoint, teardown stops both.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lumeko/server/Singleton.h"

namespace lumeko::server {

class Application {
public:
    using EventCallback = std::function<void(const std::string& event)>;

    Application(int& argc, char** argv);
    virtual ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    virtual void create();
    virtual void run();
    virtual void teardown();

    // "tcp://127.0.0.1:<port>" once running; empty before.
    std::string getEndpoint() const;
    // The process-wide services (the entity context among them); null before create.
    std::shared_ptr<SingletonRegistry> getGlobals() const;

    // Keyword messages from an in-process client. Changes (from any client) reach every
    // keywordOnEvent callback (on the context's queue thread) and every LNP client; a reply
    // (value, provider list, error) reaches only the one that asked: the LNP client, or the
    // callbacks for an in-process message. Before create and after teardown both are logged
    // and dropped.
    void keywordHandleMessage(const std::string& message);
    void keywordOnEvent(EventCallback callback);

    virtual void renderImGuiFrame() {}

protected:
    // The application's own entities, added at create.
    virtual void populate() {}
    // For populate: adds or replaces one entity of the context's database.
    void putEntity(const std::string& key, const std::string& typeId, const std::string& json);
    virtual std::string name() const { return "lumeko::server::Application"; }

private:
    struct Private;
    std::shared_ptr<Private> d;
};

}  // namespace lumeko::server
