// Compiles an empty graph through the installed compiler and makes a WebSocket
// server handle: proves headers, libraries and package configs fit together.
#include <cstdio>

#include <lumeko/common/log/Logger.h>
#include <lumeko/devices/WebsocketServer.h>
#include <tavrinocompiler/compile.h>
#include <tavrinocompilerinterface/dsp_graph.h>
#include <tavrinocompilerinterface/dsp_overlay.h>
#include <tavrinocompilerinterface/output_handle.h>

int main() {
    lumeko::common::log::LoggerConfig config;
    config.logToConsole = false;
    lumeko::common::log::initializeLogger(config);
    lumeko::devices::tavrinocompilerinterface::dsp_graph graph;
    lumeko::devices::tavrinocompilerinterface::output_handle handle;
    dsp_overlay::overlay overlay;
    const int result = lumeko::devices::tavrinocompiler::compile(graph, handle, overlay);
    boost::asio::io_context io;
    lumeko::devices::WebsocketServer server(io, 0);
    std::printf("compile %d, server port %d\n", result, server.getPort());
    lumeko::common::log::terminateLogger();
    return result == 0 && server.getPort() == -1 ? 0 : 1;
}
