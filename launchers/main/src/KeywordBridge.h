// The in-process keyword bridge between the client application and the server application.
#pragma once

#include <memory>

#include <zt7/client/GuiApplication.h>
#include <zt7/server/Application.h>

namespace zantero {

// send passes messages to the server's keywordHandleMessage; subscribe registers a forwarding
// callback with keywordOnEvent. The server pointer must outlive the client application.
void installKeywordBridge(zt7::client::GuiApplication& client, const std::shared_ptr<zt7::server::Application>& server);

}  // namespace zantero
