import QtQuick
import QtQuick.Controls

// A plain button showing one symbol in the secondary colour.
AbstractButton {
    id: control
    property string symbol
    property string tip
    implicitWidth: 22
    implicitHeight: 22
    hoverEnabled: true
    Accessible.name: objectName || tip
    ToolTip.visible: tip !== "" && hovered
    ToolTip.text: tip
    contentItem: Item {
        Symbol { anchors.centerIn: parent; name: control.symbol; size: 14 }
    }
    background: Rectangle {
        radius: 4
        color: control.hovered ? Qt.rgba(0, 0, 0, 0.06) : "transparent"
    }
}
