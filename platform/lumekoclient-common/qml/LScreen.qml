// The themed surface of a window: fills its parent and holds the window's content.
import QtQuick
import LumekoClient.Control

Rectangle {
    LStyleSet.styleClass: "LScreen"
    anchors.fill: parent
    color: LStyleSet.background
}
