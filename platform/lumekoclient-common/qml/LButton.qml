// Themed push button.
import QtQuick
import QtQuick.Controls.Basic
import LumekoClient.Control

Button {
    id: control

    LStyleSet.styleClass: "LButton"
    readonly property var styleValues: LStyleSet.values

    font: LStyleSet.font
    hoverEnabled: true
    padding: styleValues.padding !== undefined ? styleValues.padding : 8
    implicitHeight: styleValues.height !== undefined ? styleValues.height : 30

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.enabled ? control.LStyleSet.foreground
                               : (control.styleValues.disabled !== undefined ? control.styleValues.disabled
                                                                              : control.LStyleSet.foreground)
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        implicitWidth: 80
        radius: control.styleValues.radius !== undefined ? control.styleValues.radius : 0
        border.width: 1
        border.color: control.LStyleSet.border
        color: control.down && control.styleValues.pressed !== undefined ? control.styleValues.pressed
             : control.hovered && control.styleValues.hover !== undefined ? control.styleValues.hover
             : control.LStyleSet.background
    }
}
