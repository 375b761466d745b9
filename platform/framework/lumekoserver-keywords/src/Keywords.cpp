// Keyword messages in, keyword events out.
#include "lumeko/server/Keywords.h"

#include <stdexcept>

namespace lumeko::server {

nlohmann::json KeywordProviderStore::get(const std::string& keyword) {
    auto entity = db_->find("store/" + keyword);
    if (!entity) throw std::invalid_argument("no keyword store/" + keyword);
    return entity->data();
}

void KeywordProviderStore::set(const std::string& keyword, const nlohmann::json& value) {
    if (keyword.empty()) throw std::invalid_argument("empty keyword");
    db_->put("store/" + keyword, "lumeko.keyword", value);
}

bool KeywordProviderRoot::registerProvider(const std::string& name, IKeywordProvider* provider) {
    const bool fresh = !providers_.count(name);
    providers_[name] = provider;
    return fresh;
}

std::vector<std::string> KeywordProviderRoot::names() const {
    std::vector<std::string> result;
    for (const auto& [name, provider] : providers_) result.push_back(name);
    return result;
}

std::pair<IKeywordProvider*, std::string> KeywordProviderRoot::route(const std::string& keyword) const {
    const auto slash = keyword.find('/');
    const std::string name = keyword.substr(0, slash);
    auto it = providers_.find(name);
    if (it == providers_.end() || !it->second) throw std::invalid_argument("no keyword provider " + name);
    return {it->second, slash == std::string::npos ? std::string() : keyword.substr(slash + 1)};
}

nlohmann::json KeywordProviderRoot::get(const std::string& keyword) {
    auto [provider, rest] = route(keyword);
    return provider->get(rest);
}

void KeywordProviderRoot::set(const std::string& keyword, const nlohmann::json& value) {
    auto [provider, rest] = route(keyword);
    provider->set(rest, value);
}

std::vector<std::string> KeywordService::handleMessage(const std::string& message) {
    auto error = [](const std::string& text) { return nlohmann::json{{"event", "error"}, {"message", text}}.dump(); };
    const auto request = nlohmann::json::parse(message, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return {error("not a JSON object")};
    auto services = this->services();
    auto root = services ? services->find<KeywordProviderRoot>() : nullptr;
    if (!root) return {error("no keyword root")};
    try {
        const std::string method = request.value("method", "");
        if (method == "list") return {nlohmann::json{{"event", "providers"}, {"names", root->names()}}.dump()};
        if (!request.contains("keyword") || !request["keyword"].is_string()) return {error("no keyword")};
        const std::string keyword = request["keyword"];
        if (method == "get")
            return {nlohmann::json{{"event", "value"}, {"keyword", keyword}, {"value", root->get(keyword)}}.dump()};
        if (method == "set") {
            const auto value = request.value("value", nlohmann::json());
            root->set(keyword, value);
            return {nlohmann::json{{"event", "changed"}, {"keyword", keyword}, {"value", value}}.dump()};
        }
        return {error("unknown method")};
    } catch (const std::exception& e) {
        return {error(e.what())};
    }
}

}  // namespace lumeko::server
