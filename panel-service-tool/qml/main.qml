// The service tool's window: the panel table and the buttons that command the ticked panels.
import QtQuick
import QtCore
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Dialogs
import Qt.labs.platform as Platform
import Qt.labs.qmlmodels
import LumekoClient.Control 1.0
import KDMTool 1.0

ApplicationWindow {
    id: rootWindow
    visible: true
    width: 800
    height: 500
    title: qsTr("KDM1 Service Tool")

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

    FileDialog {
        id: fileDialog
        objectName: "fileDialog"
        currentFolder: myModel.firmwarepath !== "" ? myModel.firmwarepath
                       : StandardPaths.writableLocation(StandardPaths.DocumentsLocation)
        nameFilters: ["Application Packages (*.apk)"]
        onAccepted: {
            console.log("User has selected " + selectedFile)
            myModel.firmwarefile = selectedFile
            myModel.updateApplication()
            close()
        }
    }

    LScreen {
        id: screen

        Column {
            id: content
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top

            Row {
                spacing: 5
                padding: 5
                LLabel { id: panelsfound; objectName: "panelsfound"; text: "Panels found: "; height: 30 }
                LLabel { objectName: "panelcount"; text: tableView.rows; height: 30 }
                LLabel { text: "Firmware Updates"; showLine: true; height: 30 }
                LButton {
                    objectName: "checkForUpdatesButton"
                    text: "Check for Updates"
                    onClicked: Qt.openUrlExternally(myModel.firmwareupdateurl)
                }
            }
            Row {
                spacing: 5
                padding: 5
                LButton { text: "Application Update"; onClicked: fileDialog.open() }
                LButton { text: "Reboot"; onClicked: myModel.rebootPanel() }
                LButton {
                    text: "Advanced ..."
                    onClicked: {
                        myModel.checkImageLocation()
                        advancedRow.visible = !advancedRow.visible
                    }
                }
            }
            Row {
                id: advancedRow
                objectName: "advancedRow"
                visible: false
                spacing: 5
                padding: 5
                LButton {
                    objectName: "imageUpdateButton"
                    text: "KDM1 Image Update"
                    visible: myModel.imagefound
                    onClicked: myModel.updateImage()
                }
                LButton { text: "Restart App"; onClicked: myModel.restartApp() }
                LButton {
                    id: userCommandButton
                    objectName: "userCommandButton"
                    visible: myModel.userdefinedcommand !== ""
                    text: myModel.userdefinedcommand
                    width: Math.min(implicitWidth, 300)
                    contentItem: Text {
                        text: userCommandButton.text
                        font: userCommandButton.font
                        color: userCommandButton.LStyleSet.foreground
                        elide: Text.ElideMiddle
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    onClicked: myModel.userCommand()
                }
            }
            Row {
                id: selectionRow
                spacing: 5
                padding: 5
                LButton { text: "Clear All"; onClicked: myModel.clearAll() }
                LButton { text: "SelectAll"; onClicked: myModel.selectAll() }
            }
        }

        Item {
            id: tableRow
            anchors.top: content.bottom
            anchors.bottom: bottomBlock.top
            anchors.left: parent.left
            anchors.right: parent.right

            Rectangle {
                x: 5
                y: 5
                width: screen.width - 10
                height: tableRow.height - 10
                color: "transparent"

                HorizontalHeaderView {
                    id: header
                    objectName: "header"
                    syncView: tableView
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    height: 25
                    interactive: false
                    clip: true
                    delegate: Rectangle {
                        id: headerCell
                        readonly property int columnIndex: column
                        implicitWidth: 100
                        implicitHeight: 25
                        border.color: panelsfound.LStyleSet.foreground
                        color: screen.LStyleSet.background
                        LLabel {
                            anchors.fill: parent
                            leftPadding: 5
                            rightPadding: 6
                            text: display
                            verticalAlignment: Text.AlignVCenter
                            elide: Text.ElideRight
                        }
                        // Dragging the cell's right edge sets the column's width. Positions are taken in the
                        // window, since the handle itself moves with the edge.
                        MouseArea {
                            objectName: "columnResizer"
                            anchors.top: parent.top
                            anchors.bottom: parent.bottom
                            anchors.right: parent.right
                            width: 6
                            cursorShape: Qt.SplitHCursor
                            preventStealing: true
                            property real pressX: 0
                            property real startWidth: 0
                            onPressed: function (mouse) {
                                pressX = mapToItem(null, mouse.x, 0).x
                                startWidth = headerCell.width
                            }
                            onPositionChanged: function (mouse) {
                                if (pressed)
                                    tableView.setColumnWidth(headerCell.columnIndex,
                                                             startWidth + mapToItem(null, mouse.x, 0).x - pressX)
                            }
                        }
                    }
                }

                TableView {
                    id: tableView
                    objectName: "tableView"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: header.bottom
                    anchors.bottom: parent.bottom
                    model: filterModel
                    interactive: false
                    clip: true
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }

                    // Widths of the columns as the user left them; the last one, until the user sets it,
                    // fills the rest of the table.
                    property var columnWidths: [200, 130, 110, 120, 0]
                    readonly property int minimumColumnWidth: 40
                    function setColumnWidth(column, width) {
                        var widths = columnWidths.slice()
                        widths[column] = Math.max(minimumColumnWidth, Math.round(width))
                        columnWidths = widths
                        forceLayout()
                    }
                    rowHeightProvider: function (row) { return 30 }
                    columnWidthProvider: function (column) {
                        if (columnWidths[column] > 0)
                            return columnWidths[column]
                        var used = 0
                        for (var i = 0; i < columnWidths.length; ++i)
                            used += i === column ? 0 : columnWidths[i]
                        return Math.max(100, tableView.width - used)
                    }
                    onWidthChanged: forceLayout()

                    delegate: DelegateChooser {
                        DelegateChoice {
                            column: 0
                            delegate: Row {
                                CheckBox {
                                    visible: model.updatable
                                    width: 30
                                    height: 30
                                    checked: model.selected
                                    hoverEnabled: false
                                    indicator: Rectangle {
                                        anchors.fill: parent
                                        anchors.margins: 5
                                        color: "white"
                                        border.color: "black"
                                        Text {
                                            anchors.centerIn: parent
                                            text: "\u2714"
                                            color: "black"
                                            visible: parent.parent.checked
                                        }
                                    }
                                    onClicked: myModel.onUserSelect(model.servicename, checked)
                                }
                                Item {
                                    visible: !model.updatable
                                    width: 30
                                    height: 30
                                }
                                LLabel {
                                    width: Math.max(0, parent.width - 30)
                                    height: 30
                                    text: model.servicename
                                    elide: Text.ElideMiddle
                                    rightPadding: 20
                                    verticalAlignment: Text.AlignVCenter
                                }
                            }
                        }
                        DelegateChoice {
                            column: 1
                            delegate: LLabel {
                                text: model.name
                                elide: Text.ElideMiddle
                                leftPadding: 10
                                rightPadding: 20
                                verticalAlignment: Text.AlignVCenter
                            }
                        }
                        DelegateChoice {
                            column: 2
                            delegate: LLabel {
                                text: model.version
                                elide: Text.ElideMiddle
                                leftPadding: 10
                                rightPadding: 20
                                verticalAlignment: Text.AlignVCenter
                            }
                        }
                        DelegateChoice {
                            column: 3
                            delegate: LLabel {
                                text: model.ip
                                elide: Text.ElideMiddle
                                leftPadding: 10
                                rightPadding: 20
                                verticalAlignment: Text.AlignVCenter
                            }
                        }
                        DelegateChoice {
                            delegate: Rectangle {
                                color: "transparent"
                                LLabel {
                                    anchors.fill: parent
                                    text: model.busy
                                    elide: Text.ElideMiddle
                                    leftPadding: 10
                                    rightPadding: 50
                                    verticalAlignment: Text.AlignVCenter
                                }
                            }
                        }
                    }
                }
            }
        }

        Column {
            id: bottomBlock
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 10

            LLabel {
                objectName: "ftpstatus"
                visible: myModel.ftpstatus !== ""
                text: myModel.ftpstatus
                color: "#ff8080"
                leftPadding: 5
            }
            Row {
                spacing: 5
                padding: 5
                LLabel { text: "Local IP Address: " }
                LLabel { objectName: "localipaddress"; text: myModel.localipaddress }
            }
            LButton {
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.margins: 10
                text: "Quit"
                onClicked: Qt.quit()
            }
        }
    }
}
