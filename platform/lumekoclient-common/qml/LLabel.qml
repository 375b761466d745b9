// Themed label; with showLine a rule under the text marks a section heading.
import QtQuick
import LumekoClient.Control

Text {
    id: label
    property bool showLine: false

    LStyleSet.styleClass: "LLabel"
    color: LStyleSet.foreground
    font: LStyleSet.font
    textFormat: Text.PlainText
    verticalAlignment: Text.AlignVCenter
    bottomPadding: showLine ? 4 : 0

    Rectangle {
        visible: label.showLine
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: label.LStyleSet.values.line !== undefined ? label.LStyleSet.values.line : label.LStyleSet.border
    }
}
