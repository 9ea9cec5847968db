import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Colors.js" as Colors

// An alert inside the window: title, message, "Cancel" and one confirming button. The buttons
// are named after the dialog ("<name>Cancel", "<name>Confirm") so they can be found.
Dialog {
    id: dialog
    property string message
    property string confirmText
    property bool destructive: false
    signal confirmed()
    signal cancelled()
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(320, parent ? parent.width - 20 : 320)
    modal: true
    closePolicy: Popup.CloseOnEscape
    header: Item { visible: false }
    onRejected: cancelled()
    contentItem: ColumnLayout {
        objectName: dialog.objectName
        spacing: 12
        Label {
            objectName: dialog.objectName + "Title"
            text: dialog.title
            font.bold: true
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            objectName: dialog.objectName + "Message"
            text: dialog.message
            visible: text !== ""
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Button {
                objectName: dialog.objectName + "Cancel"
                text: "Cancel"
                onClicked: dialog.reject()
            }
            Button {
                objectName: dialog.objectName + "Confirm"
                text: dialog.confirmText
                highlighted: true
                palette.button: dialog.destructive ? Colors.of("red") : Colors.of("blue")
                palette.buttonText: "white"
                onClicked: { dialog.close(); dialog.confirmed() }
            }
        }
    }
}
