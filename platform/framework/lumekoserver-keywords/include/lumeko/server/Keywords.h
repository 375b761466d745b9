// Keywords: named values read and written through providers. Messages are JSON texts
//   {"method":"set","keyword":"store/volume","value":3}  -> {"event":"changed","keyword":...,"value":3}
//   {"method":"get","keyword":"store/volume"}            -> {"event":"value","keyword":...,"value":3}
//   {"method":"list"}                                    -> {"event":"providers","names":[...]}
// and anything else answers {"event":"error","message":...}. A keyword's first path
// segment names its provider in the root. A message nested deeper than kMaxKeywordNesting
// arrays and objects (the message object counts) is refused before anything recurses over it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumeko/server/EntityContext.h"

namespace lumeko::server {

using ContextQueue = QueuedAccessor<EntityContext>;

inline constexpr int kMaxKeywordNesting = 256;

// True for a "changed" event: news for every client, where any other event (a value, the
// provider list, an error) answers one request. Events are compact JSON with their members
// in key order, so "event" comes first.
inline bool isChangeEvent(const std::string& event) { return event.rfind(R"({"event":"changed")", 0) == 0; }

// Parses a JSON text without recursion. Text that is no JSON, or that nests arrays and
// objects deeper than maxNesting, gives a discarded value and, in error, the reason.
nlohmann::json parseKeywordJson(const std::string& text, std::string* error = nullptr,
                                int maxNesting = kMaxKeywordNesting);

class IKeywordProvider {
public:
    virtual ~IKeywordProvider() = default;
    // Both throw std::invalid_argument for keywords the provider does not know.
    virtual nlohmann::json get(const std::string& keyword) = 0;
    // Takes the value by value: a large value is moved along, not copied.
    virtual void set(const std::string& keyword, nlohmann::json value) = 0;
};

// Base of every service and provider: the context's database, queue and resolver. The
// resolver holds the services, so they hold it weakly.
class ContextService : public ISingleton {
public:
    ContextService(std::shared_ptr<Database> db, ContextQueue* queue, std::shared_ptr<ServiceResolver> services)
        : db_(std::move(db)), queue_(queue), services_(std::move(services)) {}

protected:
    std::shared_ptr<ServiceResolver> services() const { return services_.lock(); }

    std::shared_ptr<Database> db_;
    ContextQueue* queue_;
    std::weak_ptr<ServiceResolver> services_;
};

// Keeps keyword values as entities of the database ("store/<keyword>").
class KeywordProviderStore : public ContextService, public IKeywordProvider {
public:
    using ContextService::ContextService;
    nlohmann::json get(const std::string& keyword) override;
    void set(const std::string& keyword, nlohmann::json value) override;
};

// Dispatches a keyword "<provider>/<rest>" to the provider registered under that name.
class KeywordProviderRoot : public ContextService, public IKeywordProvider {
public:
    using ContextService::ContextService;
    // False when the name was taken (the new provider replaces the old one).
    bool registerProvider(const std::string& name, IKeywordProvider* provider);
    std::vector<std::string> names() const;
    nlohmann::json get(const std::string& keyword) override;
    void set(const std::string& keyword, nlohmann::json value) override;

private:
    std::pair<IKeywordProvider*, std::string> route(const std::string& keyword) const;
    std::map<std::string, IKeywordProvider*> providers_;
};

class KeywordService : public ContextService {
public:
    using ContextService::ContextService;
    // Handles one message (on the context's queue) and returns the events it causes.
    std::vector<std::string> handleMessage(const std::string& message);
};

}  // namespace lumeko::server
