// Keyword messages in, keyword events out.
#include "lumeko/server/Keywords.h"

#include <stdexcept>

#include "lumeko/framework/Trace.h"

namespace lumeko::server {

nlohmann::json parseKeywordJson(const std::string& text, std::string* error, int maxNesting) {
    // The callback parser keeps its own stacks, so a refused text costs no recursion; what
    // lies below the limit is dropped as it is read.
    bool tooDeep = false;
    // nlohmann passes the depth before the new array or object is entered, and the top-level value
    // has depth 0. For example, with maxNesting 2, {"a":[[1]]} is refused at the inner array
    // (depth 2), so at most maxNesting levels are kept.
    nlohmann::json::parser_callback_t limit = [&tooDeep, maxNesting](int depth, nlohmann::json::parse_event_t event,
                                                                     nlohmann::json&) {
        // Once the limit is hit, every later event is discarded as well.
        if (event != nlohmann::json::parse_event_t::object_start && event != nlohmann::json::parse_event_t::array_start)
            return !tooDeep;
        if (depth >= maxNesting) tooDeep = true;
        return !tooDeep;
    };
    // With exceptions off, a syntax error gives a discarded value instead of a throw.
    nlohmann::json result = nlohmann::json::parse(text, limit, false);
    if (tooDeep) {
        if (error) *error = "nested deeper than " + std::to_string(maxNesting) + " levels";
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    // Every parse failure gets this same reason.
    if (result.is_discarded() && error) *error = "not a JSON object";
    return result;
}

nlohmann::json KeywordProviderStore::get(const std::string& keyword) {
    auto entity = db_->find("store/" + keyword);
    // The std::invalid_argument becomes an error event in handleMessage.
    if (!entity) throw std::invalid_argument("no keyword store/" + keyword);
    return entity->data();
}

void KeywordProviderStore::set(const std::string& keyword, nlohmann::json value) {
    // An empty keyword would name the bare key "store/".
    if (keyword.empty()) throw std::invalid_argument("empty keyword");
    db_->put("store/" + keyword, "lumeko.keyword", std::move(value));
}

bool KeywordProviderRoot::registerProvider(const std::string& name, IKeywordProvider* provider) {
    lumeko::framework::trace("KeywordProviderRoot::registerProvider " + name);
    // Checked before the assignment, which replaces any earlier provider.
    const bool fresh = !providers_.count(name);
    providers_[name] = provider;
    return fresh;
}

std::vector<std::string> KeywordProviderRoot::names() const {
    std::vector<std::string> result;
    // providers_ is a std::map, so the names come out sorted.
    for (const auto& [name, provider] : providers_) result.push_back(name);
    return result;
}

std::pair<IKeywordProvider*, std::string> KeywordProviderRoot::route(const std::string& keyword) const {
    // "store/volume" routes to "store" with "volume", "store/a/b" to "store" with "a/b", and
    // "store" alone to "store" with an empty rest.
    const auto slash = keyword.find('/');
    const std::string name = keyword.substr(0, slash);
    auto it = providers_.find(name);
    // A name registered with a null provider is refused like an unknown name.
    if (it == providers_.end() || !it->second) throw std::invalid_argument("no keyword provider " + name);
    return {it->second, slash == std::string::npos ? std::string() : keyword.substr(slash + 1)};
}

nlohmann::json KeywordProviderRoot::get(const std::string& keyword) {
    auto [provider, rest] = route(keyword);
    return provider->get(rest);
}

void KeywordProviderRoot::set(const std::string& keyword, nlohmann::json value) {
    auto [provider, rest] = route(keyword);
    provider->set(rest, std::move(value));
}

std::vector<std::string> KeywordService::handleMessage(const std::string& message) {
    auto error = [](const std::string& text) { return nlohmann::json{{"event", "error"}, {"message", text}}.dump(); };
    std::string reason;
    auto request = parseKeywordJson(message, &reason);
    if (request.is_discarded()) return {error(reason)};
    if (!request.is_object()) return {error("not a JSON object")};
    auto services = this->services();
    auto root = services ? services->find<KeywordProviderRoot>() : nullptr;
    if (!root) return {error("no keyword root")};
    try {
        // A "method" that is not a string makes value() throw; the catch below turns that into an
        // error event.
        const std::string method = request.value("method", "");
        if (method == "list") return {nlohmann::json{{"event", "providers"}, {"names", root->names()}}.dump()};
        // "list" needs no keyword, but "get" and "set" need a string keyword.
        if (!request.contains("keyword") || !request["keyword"].is_string()) return {error("no keyword")};
        const std::string keyword = request["keyword"];
        // Values are moved into and out of the event, never copied: they may be large.
        nlohmann::json event{{"keyword", keyword}};
        if (method == "get") {
            event["event"] = "value";
            event["value"] = root->get(keyword);
            return {event.dump()};
        }
        if (method == "set") {
            event["event"] = "changed";
            // A missing value is stored as null.
            event["value"] = request.contains("value") ? std::move(request["value"]) : nlohmann::json();
            // The text is taken before the value is moved on to the provider. If set throws, the
            // text is dropped and an error event is returned, so "changed" goes out only after a
            // successful set.
            std::string text = event.dump();
            root->set(keyword, std::move(event["value"]));
            return {std::move(text)};
        }
        return {error("unknown method")};
    } catch (const std::exception& e) {
        // Only std::exception is caught; any other exception leaves handleMessage.
        return {error(e.what())};
    }
}

}  // namespace lumeko::server
