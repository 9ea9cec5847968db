import QtQuick
import QtQuick.Layouts
import "Colors.js" as Colors

// A logical symbol ("checkmark.circle") as a picture.
Image {
    property string name
    property int size: 14
    property string tint: "secondary"
    width: size
    Layout.preferredWidth: size
    height: size
    Layout.preferredHeight: size
    sourceSize.width: size * 2
    sourceSize.height: size * 2
    source: name ? "image://symbol/" + name + "?" + Colors.of(tint) : ""
    fillMode: Image.PreserveAspectFit
    smooth: true
}
