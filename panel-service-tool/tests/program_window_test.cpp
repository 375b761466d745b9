// The program's window closed by the user (the window manager's close request) during a silent update.
#include <thread>

#include <QFile>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "ToolProcess.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace std::chrono_literals;
using kdmtest::panelAService;
using kdmtest::PanelPeer;
using kdmtest::ToolOptions;
using kdmtest::ToolProcess;

namespace {

// Asks the visible top-level window of the process to close, as a window manager's close button does.
bool requestClose(qint64 pid, std::chrono::milliseconds limit)
{
    // XOpenDisplay(nullptr) connects to the display named by DISPLAY; without an X server the
    // function reports failure at once, and the caller's ASSERT then fails.
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    // With False as the last argument, each atom is created if the server does not know it yet, so
    // the three lookups never yield None.
    const Atom wmPid = XInternAtom(display, "_NET_WM_PID", False);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    // The window may not be mapped yet when this is called, so the search is repeated until it
    // succeeds or the limit passes.
    const auto end = std::chrono::steady_clock::now() + limit;
    bool sent = false;
    while (!sent && std::chrono::steady_clock::now() < end) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        // Only direct children of the root are searched. children and count start as null and
        // zero, so when nothing comes back the loop and the XFree below do nothing.
        XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
        for (unsigned i = 0; i < count && !sent; ++i) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            // One CARDINAL item is asked for. Xlib hands back format-32 data as an array of long,
            // which is why the match below reads an unsigned long and not a 32-bit value.
            if (XGetWindowProperty(display, children[i], wmPid, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                   &after, &data) != Success)
                continue;
            // A window counts as the process's own only if it has exactly one _NET_WM_PID item and
            // that item equals pid.
            const bool ours = data && items == 1 && static_cast<qint64>(*reinterpret_cast<unsigned long*>(data)) == pid;
            if (data)
                XFree(data);
            XWindowAttributes attributes;
            // Windows of the process that are not viewable are skipped, so the request goes to the
            // one the user could actually close.
            if (!ours || !XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
                continue;
            // This is the WM_DELETE_WINDOW client message a window manager sends: type
            // WM_PROTOCOLS, format 32, the protocol atom in the first long and a timestamp in the
            // second.
            XEvent event = {};
            event.xclient.type = ClientMessage;
            event.xclient.window = children[i];
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(deleteWindow);
            event.xclient.data.l[1] = CurrentTime;
            // A successful send ends both loops, so at most one window gets the request.
            sent = XSendEvent(display, children[i], False, NoEventMask, &event) != 0;
        }
        if (children)
            XFree(children);
        // Xlib buffers requests, so the flush pushes the sent event to the server before the
        // pause.
        XFlush(display);
        if (!sent)
            std::this_thread::sleep_for(100ms);
    }
    XCloseDisplay(display);
    return sent;
}

}  // namespace

// A close requested through the window manager must end with exit status 6, and no reboot may
// reach the panel afterwards.
TEST(KdmProgramWindow, ClosingTheWindowDuringTheInstallIsNoSuccess)
{
    const struct {
        const char* name;
        double hold;       // the panel answers "install" this late
        double closeAfter;  // seconds after the request arrived
    } cases[] = {
        {"while the answer is awaited", 3.0, 0.0},
        {"in the pause between the answer and the reboot", 0.0, 1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        QFile package(dir.filePath(QStringLiteral("viewer.apk")));
        package.open(QIODevice::WriteOnly);
        package.write("APK");
        package.close();
        // The panel withholds its "install" answer for c.hold seconds, which sets where the close
        // falls.
        PanelPeer panel(PanelPeer::Mode::Reply, 120.0, {{"install", c.hold}});
        ToolOptions options;
        options.arguments = {QStringLiteral("updateApk"), QStringLiteral("Panel A._rpanel._tcp.local."),
                             package.fileName()};
        // The command service appears 400 ms in, and that starts the install.
        options.services = {panelAService("_rpanel._tcp", 8080, 0), panelAService("_bl._tcp", panel.port(), 400)};
        // A real window is needed here; requestClose looks for it on the X display.
        options.onDisplay = true;
        ToolProcess tool(options);
        // The first request is the install, and its arrival time anchors every wait below.
        ASSERT_EQ(panel.waitForRequests(1, 60s).size(), 1u) << tool.output().toStdString();
        const double arrived = panel.arrivals().at(0);
        // Worked example: the first case closes at once while the answer is withheld; the second
        // closes 1.5 s after arrival, inside the 5 s pause.
        while (kdmtest::steadySeconds() < arrived + c.closeAfter)
            std::this_thread::sleep_for(20ms);

        ASSERT_TRUE(requestClose(tool.pid(), 30s));
        EXPECT_EQ(tool.finish(60s), 6) << tool.output().toStdString();
        EXPECT_TRUE(tool.output().contains("updateApk: ended before the update finished, exit status 6"));
        // Past the moment the reboot would have gone out (the answer, then the 5 s pause).
        while (kdmtest::steadySeconds() < arrived + c.hold + 6.0)
            std::this_thread::sleep_for(50ms);
        // Only the install arrived, so no reboot followed the close.
        EXPECT_EQ(panel.requests().size(), 1u);
    }
}
