// Connecting the viewer to the selected keyword server: a URL, or the in-process server
// bridged to the viewer.
#pragma once

#include <memory>

#include <QString>

#include <zt7/client/ViewerGuiApplication.h>

#include "KeywordServer.h"

namespace zantero {

// "inproc" (re)starts the in-process server and bridges the viewer to it; any other
// non-empty selection is a URL for the viewer; every selection but "inproc" without reload
// first stops a running in-process server. Failures are logged, never thrown.
void connectToServerOnKeywordServerSelectionChanged(zt7::client::ViewerGuiApplication& viewer,
                                                    std::unique_ptr<KeywordServer>& server, const QString& selection,
                                                    bool reload);
// The older form, kept but not called: stops and destroys any in-process server, hands a
// URL to the viewer, and treats an empty URL as the request for a new in-process server.
void connectToServer(zt7::client::ViewerGuiApplication& viewer, std::unique_ptr<KeywordServer>& server,
                     const QString& url);
// Cuts the bridge, then stops the server; failures are logged.
void stopInprocServer(KeywordServer& server);

}  // namespace zantero
