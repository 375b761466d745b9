// Origin check of keyword WebSocket connections.
#pragma once

#include <QString>

namespace lumeko::server {

// True for no origin at all (non-browser clients) and for pages served from the loopback host.
bool isLoopbackOrigin(const QString& origin);

}  // namespace lumeko::server
