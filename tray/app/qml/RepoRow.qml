pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kiv
import "Colors.js" as Colors

// One bound repo: header with status, reveal / expand / remove buttons; the pending changes when
// expanded; the progress of a running sync or the sync button.
ColumnLayout {
    id: row
    required property SyncEngine engine
    required property DesktopActions desktop
    property bool expanded: false
    // While set, the place of the sync button or progress stays when they go (see HeightHold).
    property bool holdLayout: false
    signal removeRequested()
    readonly property string slug: engine.slug
    readonly property bool hasChanges: repoModel.hasPendingChanges
    // The list stays while it shows placeholders of discarded changes (see holdLayout).
    readonly property bool showsChangeList: row.hasChanges || repoModel.changeList.count > 0
    spacing: 0
    Layout.fillWidth: true

    RepoRowModel { id: repoModel; engine: row.engine }
    // While held, discarded changes leave placeholders, so the rows below stay under the pointer.
    onHoldLayoutChanged: repoModel.changeList.holding = row.holdLayout
    Component.onCompleted: repoModel.changeList.holding = row.holdLayout

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: header.implicitHeight + 20
        color: headerHover.hovered ? Qt.rgba(0, 0, 0, 0.05) : "transparent"
        HoverHandler { id: headerHover }
        RowLayout {
            id: header
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 8
            Rectangle { width: 8; height: 8; radius: 4; color: Colors.of(repoModel.statusColor) }
            ColumnLayout {
                spacing: 1
                Layout.fillWidth: true
                Label {
                    objectName: "repoName_" + row.slug
                    text: row.engine.displayName
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                // Wraps, so that kiv's own reason for a failure can be read in full.
                Label {
                    objectName: "repoStatus_" + row.slug
                    text: repoModel.statusText
                    font.pixelSize: 11
                    color: Colors.of("secondary")
                    wrapMode: Text.Wrap
                    maximumLineCount: 4
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "lateChangesNote_" + row.slug
                    visible: text !== ""
                    text: repoModel.lateChangesNote
                    font.pixelSize: 11
                    color: Colors.of("orange")
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
            IconButton {
                objectName: "revealFolder_" + row.slug
                visible: row.engine.hasFolder
                symbol: "folder"
                tip: "Reveal folder"
                onClicked: row.desktop.revealFolder(row.engine.folderURL)
            }
            IconButton {
                objectName: "expand_" + row.slug
                visible: row.showsChangeList
                symbol: row.expanded ? "chevron.up" : "chevron.down"
                onClicked: row.expanded = !row.expanded
            }
            IconButton {
                objectName: "removeRepo_" + row.slug
                symbol: "xmark.circle"
                tip: "Remove from Kiv (unlink)"
                onClicked: removeDialog.open()
            }
        }
    }

    ColumnLayout {
        objectName: "changes_" + row.slug
        visible: row.expanded && row.showsChangeList
        spacing: 2
        Layout.fillWidth: true
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Label {
                objectName: "changesHeader_" + row.slug
                text: repoModel.changesHeader
                font.pixelSize: 11
                font.weight: Font.Medium
                color: Colors.of("secondary")
                Layout.fillWidth: true
            }
            AbstractButton {
                id: selectAllButton
                objectName: "selectAll_" + row.slug
                text: repoModel.selectAllLabel
                contentItem: Label { text: selectAllButton.text; font.pixelSize: 11; color: Colors.of("blue") }
                onClicked: row.engine.toggleSelectAll()
            }
        }
        Flickable {
            objectName: "changeList_" + row.slug
            Layout.fillWidth: true
            implicitHeight: Math.min(changeColumn.implicitHeight, 160)
            contentHeight: changeColumn.implicitHeight
            // Only a list taller than its area scrolls; a short one leaves clicks to its rows.
            interactive: contentHeight > height
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            ColumnLayout {
                id: changeColumn
                width: parent.width
                spacing: 0
                Repeater {
                    model: row.expanded ? repoModel.changeList : null
                    delegate: PendingChangeRow {
                        onDiscardRequested: path => discardDialog.ask(path)
                        engine: row.engine
                        rowModel: repoModel
                        desktop: row.desktop
                    }
                }
                Label {
                    objectName: "moreChanges_" + row.slug
                    visible: text !== ""
                    text: repoModel.moreChangesText
                    font.pixelSize: 11
                    color: Colors.of("secondary")
                    Layout.leftMargin: 16
                }
            }
        }
    }

    // The progress of a running sync, or the sync button.
    ColumnLayout {
        id: footer
        objectName: "footer_" + row.slug
        spacing: 0
        Layout.fillWidth: true
        Layout.preferredHeight: footerHold.value
        HeightHold { id: footerHold; natural: footer.implicitHeight; holding: row.holdLayout }
        ColumnLayout {
            objectName: "progress_" + row.slug
            visible: repoModel.showProgress
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 10
            ProgressBar { value: repoModel.progressFraction; Layout.fillWidth: true }
            RowLayout {
                Layout.fillWidth: true
                Label {
                    objectName: "progressText_" + row.slug
                    text: repoModel.progressText
                    font.pixelSize: 11
                    color: Colors.of("secondary")
                }
                Label {
                    text: repoModel.currentFile
                    visible: text !== ""
                    font.pixelSize: 11
                    color: Colors.of("tertiary")
                    elide: Text.ElideMiddle
                    Layout.fillWidth: true
                }
            }
        }

        Button {
            id: syncButton
            objectName: "syncButton_" + row.slug
            Accessible.name: objectName
            visible: !repoModel.showProgress && repoModel.showSyncButton
            enabled: repoModel.syncButtonEnabled
            text: repoModel.syncButtonText
            icon.source: "image://symbol/arrow.triangle.2.circlepath"
            // The glyph takes the label's colour, as the Sign In button's does.
            icon.color: palette.buttonText
            flat: true
            hoverEnabled: true
            implicitHeight: 30
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 10
            background: Rectangle {
                radius: 6
                border.width: 1
                border.color: Colors.of("separator")
                color: syncButton.hovered ? Qt.rgba(0, 0, 0, 0.08) : "transparent"
            }
            onClicked: repoModel.pressSyncButton()
        }
        Item { Layout.fillHeight: true }
    }

    ConfirmDialog {
        id: removeDialog
        objectName: "removeConfirm"
        title: repoModel.removeTitle
        message: repoModel.removeMessage
        confirmText: "Remove"
        destructive: true
        onConfirmed: row.removeRequested()
    }

    ConfirmDialog {
        id: discardDialog
        objectName: "discardConfirm"
        property string path
        function ask(changed: string) {
            path = changed
            open()
        }
        title: repoModel.discardTitle()
        message: repoModel.discardMessage(path)
        confirmText: "Discard"
        destructive: true
        onConfirmed: {
            // The pointer is still over the popover: the row stays until it leaves.
            repoModel.changeList.keepPlaceOf(path)
            row.engine.discard(path)
        }
    }

    // The confirmation the row model asks for before a sync.
    readonly property string askedConfirmation: repoModel.confirmation
    onAskedConfirmationChanged: askedConfirmation !== "" ? syncDialog.open() : syncDialog.close()
    ConfirmDialog {
        id: syncDialog
        objectName: "syncConfirm"
        title: repoModel.confirmationTitle
        message: repoModel.confirmationMessage
        confirmText: "Sync"
        destructive: repoModel.confirmationDestructive
        onConfirmed: repoModel.confirm()
        onCancelled: repoModel.dismissConfirmation()
    }
}
