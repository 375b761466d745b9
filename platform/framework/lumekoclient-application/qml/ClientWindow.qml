// The client's window: where it is connected and the keyword traffic it sees.
import QtQuick
import QtQuick.Window
import QtQuick.Controls
import LumekoClient.Control 1.0

ApplicationWindow {
    id: window
    visible: true
    width: 720
    height: 480
    title: clientApplication.title

    LStyleEngineSetup {
        engine.defaultStyleSheetSource: "qrc:/style/lumeko.dark.style"
    }

    LScreen {
        Column {
            anchors.fill: parent
            anchors.margins: 12
            spacing: 6
            LLabel { objectName: "title"; text: clientApplication.title; showLine: true }
            LText { objectName: "endpoint"; text: "Endpoint: " + clientApplication.endpoint }
            LText { objectName: "status"; text: "Status: " + clientApplication.status }
            Row {
                visible: clientApplication.offersSelection
                spacing: 6
                TextField { id: urlField; width: 320; placeholderText: "ws://localhost:27999" }
                LButton { text: "Connect"; onClicked: keywordserverselection.url(urlField.text) }
                LButton { text: "In process"; onClicked: keywordserverselection.url("inproc") }
            }
            LLabel { text: "Keyword traffic" }
            Repeater {
                model: clientApplication.traffic
                LText { text: modelData; width: window.width - 24; elide: Text.ElideRight }
            }
        }
    }
}
