// Keyword bridge: two function objects handed to the client application.
#include "KeywordBridge.h"

#include <functional>
#include <string>

namespace zantero {

void installKeywordBridge(zt7::client::GuiApplication& client, const std::shared_ptr<zt7::server::Application>& server) {
    zt7::server::Application* application = server.get();
    client.setKeywordServiceInProcess(
        [application](const std::string& message) { application->keywordHandleMessage(message); },
        [&server](std::function<void(const std::string&)> callback) {
            // An empty client callback fails with std::bad_function_call when an event arrives.
            server->keywordOnEvent([callback](const std::string& event) { callback(event); });
        });
}

}  // namespace zantero
