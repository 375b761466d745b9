// Keyword server service: hands messages to the context's keyword service.
#include "lumeko/server/KeywordServer.h"

namespace lumeko::server {

std::vector<std::string> KeywordServerService::process(const std::string& message) {
    auto services = this->services();
    auto service = services ? services->find<KeywordService>() : nullptr;
    if (!service) return {nlohmann::json{{"event", "error"}, {"message", "no keyword service"}}.dump()};
    return service->handleMessage(message);
}

}  // namespace lumeko::server
