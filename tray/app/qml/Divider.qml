import QtQuick
import QtQuick.Layouts
import "Colors.js" as Colors

Rectangle {
    Layout.fillWidth: true
    implicitHeight: 1
    color: Colors.of("separator")
}
