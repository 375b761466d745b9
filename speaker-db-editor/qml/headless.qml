// Headless mode: a status window; the front end runs in a browser.
import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Dialogs
import Qt.labs.platform
import Qt.labs.qmlmodels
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

    LScreen {
        id: screen
        anchors.fill: parent

        LText {
            anchors.centerIn: parent
            text: "Headless Mode please access UI from browser. WebSocket Server is running on Port: " + wsPort
        }
    }
}
