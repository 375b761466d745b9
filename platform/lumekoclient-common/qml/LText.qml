// Themed text. Plain text by default: the names shown often come from the network.
import QtQuick
import LumekoClient.Control

Text {
    LStyleSet.styleClass: "LText"
    color: LStyleSet.foreground
    font: LStyleSet.font
    textFormat: Text.PlainText
}
