import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Colors.js" as Colors

// A full-width menu entry: symbol (or a spinner) and label, lightly filled while hovered. A
// check item shows a check mark in the symbol's place while `checked`; it holds no state of its
// own, its owner binds `checked` and answers the click.
AbstractButton {
    id: control
    property string label
    property string systemImage
    property bool spinning: false
    property bool checkItem: false
    Layout.fillWidth: true
    hoverEnabled: true
    text: label
    Accessible.name: objectName || label
    Accessible.role: checkItem ? Accessible.CheckBox : Accessible.Button
    Accessible.checked: checked
    leftPadding: 16
    rightPadding: 16
    topPadding: 8
    bottomPadding: 8
    contentItem: RowLayout {
        spacing: 8
        Item {
            implicitWidth: 18
            implicitHeight: 16
            BusyIndicator { anchors.centerIn: parent; visible: control.spinning; running: visible; scale: 0.7; width: 20; height: 20 }
            Symbol {
                anchors.centerIn: parent
                visible: !control.spinning
                name: control.checkItem ? (control.checked ? "checkmark" : "") : control.systemImage
                tint: "primary"
            }
        }
        Label { text: control.label; color: Colors.of("primary"); Layout.fillWidth: true }
    }
    background: Rectangle { color: control.hovered ? Qt.rgba(0, 0, 0, 0.08) : "transparent" }
}
