// A window opened with the theme preamble, as the programs open theirs.
import QtQuick
import QtQuick.Window
import QtQuick.Controls
import LumekoClient.Control 1.0
import ThemeTest 1.0

ApplicationWindow {
    id: rootWindow
    visible: true
    width: 720
    height: 200
    title: "Themed"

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
        engine.defaultStyleSheetSource: lumekoStyleSheetDirectory + lumekoStyleSheetKey + "."
                                        + lumekoStyleSheetTheme + ".style"
    }

    LScreen {
        id: screen
        LLabel {
            objectName: "heading"
            x: 10; y: 10
            text: "Firmware Updates"
            showLine: true
        }
        LText {
            objectName: "message"
            anchors.centerIn: parent
            text: "Headless Mode please access UI from browser. WebSocket Server is running on Port: 9000"
        }
        LButton {
            objectName: "button"
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 10
            text: "Quit"
        }
    }

    // For the test: what the preamble produced.
    property alias themeObject: theme
    property alias styleEngine: styleEngineSetupCtrl.engine
    property var selectedTheme: themeSelectorCtrl.theme
    function themeDp(value) { return theme.dp(value) }
}
