import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kiv
import "Colors.js" as Colors

// One pending local change: its check box, transfer mark, file-type symbol, name and, while
// hovered and not in transfer, the discard cross. The row's fields are its list model's roles.
// Nothing moves on hover: the cross has its own place at the row's end, and the row keeps one
// height, so a click lands on what was under the pointer before it moved there. A discarded
// change stays as a faded, struck-through placeholder that takes no clicks until the pointer
// leaves the popover.
Rectangle {
    id: row
    required property int index
    required property string path
    required property string changeType
    required property bool selected
    required property string fileStatus
    required property bool gone
    required property SyncEngine engine
    required property RepoRowModel rowModel
    required property DesktopActions desktop
    // The row's repo asks before discarding: one dialog for all its rows.
    signal discardRequested(string path)
    readonly property var mark: rowModel.transferMark(changeType, fileStatus)
    Layout.fillWidth: true
    implicitHeight: line.implicitHeight + 6
    color: hover.hovered && !gone ? Qt.rgba(0, 0, 0, 0.08) : "transparent"
    objectName: "change_" + path

    HoverHandler { id: hover }
    TapHandler {
        enabled: !row.gone
        onTapped: if (row.engine.hasFolder) row.desktop.revealFile(row.engine.folderURL, row.path)
    }
    RowLayout {
        id: line
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 3
        anchors.bottomMargin: 3
        spacing: 6
        opacity: row.gone ? 0.4 : 1
        // A check box drawn here: it shows the engine's selection and edits it, holding no
        // checked state of its own.
        AbstractButton {
            id: check
            objectName: "select_" + row.path
            Accessible.name: objectName
            Accessible.role: Accessible.CheckBox
            Accessible.checked: selected
            readonly property bool selected: row.selected
            implicitWidth: 14
            implicitHeight: 14
            enabled: !row.gone
            onClicked: row.rowModel.changeList.setSelected(row.index, !selected)
            background: Rectangle {
                radius: 3
                border.color: check.selected ? Colors.of("blue") : Colors.of("secondary")
                color: check.selected ? Colors.of("blue") : "white"
                Text {
                    anchors.centerIn: parent
                    visible: check.selected
                    text: "\u2713"
                    color: "white"
                    font.pixelSize: 11
                    font.bold: true
                }
            }
        }
        Item {
            implicitWidth: 14
            implicitHeight: 14
            Symbol {
                anchors.centerIn: parent
                visible: row.mark.symbol !== ""
                name: row.mark.symbol
                tint: row.mark.color
                size: 12
            }
            BusyIndicator {
                anchors.centerIn: parent
                visible: row.mark.spinning
                running: visible
                width: 20; height: 20
                scale: 0.6
            }
            Label {
                objectName: "mark_" + row.path
                anchors.centerIn: parent
                visible: row.mark.letter !== ""
                text: row.mark.letter
                font.bold: true
                color: Colors.of(row.mark.color)
            }
        }
        Symbol { name: row.rowModel.fileTypeSymbol(row.path); size: 13 }
        Label {
            objectName: "fileName_" + row.path
            text: row.rowModel.fileName(row.path)
            font.strikeout: row.gone
            color: Colors.of(row.rowModel.fileNameColor(row.changeType))
            elide: Text.ElideMiddle
            Layout.fillWidth: true
        }
        Item {
            implicitWidth: discardButton.implicitWidth
            implicitHeight: discardButton.implicitHeight
            IconButton {
                id: discardButton
                objectName: "discard_" + row.path
                anchors.fill: parent
                symbol: "xmark.circle"
                visible: !row.gone && row.rowModel.showsDiscardButton(hover.hovered, row.fileStatus)
                onClicked: row.discardRequested(row.path)
            }
        }
    }
}
