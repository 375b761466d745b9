// Window mode: the themed window around the web front end, with the backend object
// published in the web view's channel and the close handshake.
import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Dialogs
import Qt.labs.platform
import Qt.labs.qmlmodels
import QtWebEngine
import QtWebChannel
import LumekoClient.Control 1.0
import Hollin 1.0

ApplicationWindow {
    id: rootWindow
    visible: true
    width: 1200
    height: 1000
    title: qsTr("Hollin")

    LThemeSelector {
        id: themeSelectorCtrl
        themeComponent: Component { Theme {} }
    }
    Theme {
        id: theme
        dpiZoomFactor: LDpi.userZoomFactor * LDpi.systemZoomFactor
    }
    property string appStyleSheetKey: "app"
    property string appStyleSheetTheme: theme.stylesheet
    property string appStyleSheetDirectory: "qrc:/style/"
    property string lumekoStyleSheetKey: "lumeko"
    property string lumekoStyleSheetTheme: theme.stylesheet
    property string lumekoStyleSheetDirectory: "qrc:/style/"
    LStyleEngineSetup {
        id: styleEngineSetupCtrl
        engine.styleSheetSource: appStyleSheetDirectory + appStyleSheetKey + "." + appStyleSheetTheme + ".style"
        engine.defaultStyleSheetSource: lumekoStyleSheetDirectory + lumekoStyleSheetKey + "." + lumekoStyleSheetTheme + ".style"
    }

    property bool closeWindowAcknowledged: false
    // True while a page is shown whose front end can answer the close request.
    property bool pageReady: false

    onClosing: function(close) {
        // A page that never loaded or whose renderer died cannot answer: let the close through.
        if (closeWindowAcknowledged || !pageReady)
            return;
        close.accepted = false;
        lumekoServices.requestCloseWindow();
    }

    LumekoServices {
        id: lumekoServices
        WebChannel.id: "lumekoServices"
        startupProject: startupProjectArg
        onAcknowledgeCloseWindow: {
            rootWindow.closeWindowAcknowledged = true;
            rootWindow.close();
        }
    }

    WebChannel {
        id: channel
        registeredObjects: [lumekoServices]
    }

    WebNavigation {
        id: navigation
        folder: htmlDir
    }

    LScreen {
        id: screen
        anchors.fill: parent

        WebEngineView {
            id: webEngineView
            objectName: "webEngineView"
            anchors.fill: parent
            webChannel: channel
            url: Qt.resolvedUrl(htmlDir + "/index.html")

            onLoadingChanged: function(loadingInfo) {
                if (loadingInfo.status === WebEngineView.LoadSucceededStatus)
                    rootWindow.pageReady = true;
                else if (loadingInfo.status === WebEngineView.LoadFailedStatus)
                    rootWindow.pageReady = false;
            }
            // The page's process may end on its own (killed, or past the file-size limit): the
            // window stays, empty, and the log says why.
            onRenderProcessTerminated: function(terminationStatus, exitCode) {
                rootWindow.pageReady = false;
                console.warn("The page's process ended (termination status " + terminationStatus + ", exit code "
                             + exitCode + "): the page stays empty until the editor is started again");
            }
            // Only the web folder's pages run beside the backend; user links to the web go to the desktop.
            onNavigationRequested: function(request) {
                if (navigation.allows(request.url))
                    return;
                request.action = WebEngineNavigationRequest.IgnoreRequest;
                if (request.navigationType === WebEngineNavigationRequest.LinkClickedNavigation
                        && navigation.opensExternally(request.url))
                    Qt.openUrlExternally(request.url);
            }
            onNewWindowRequested: function(request) {
                if (request.userInitiated && navigation.opensExternally(request.requestedUrl))
                    Qt.openUrlExternally(request.requestedUrl);
            }
        }
    }
}
