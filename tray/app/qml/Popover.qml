pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Kiv
import "Colors.js" as Colors

// The tray's popover: the signed-out panel, or the user's header, repo rows, re-link rows and
// the menu. It closes when it loses focus while shown as a popup under the tray icon.
Window {
    id: root
    required property AuthManager auth
    required property PopoverModel popover
    required property PopoverActions actions
    required property DesktopActions desktop
    required property StartAtLogin startAtLogin
    property bool asPopup: false

    // While the pointer is over the popover nothing shrinks under it: a finished sync, a closed
    // list or a removed repo leave their space until the pointer leaves or the popover closes.
    readonly property bool holdLayout: visible && pointerInside
    // A confirmation takes the hover while it is open; the pointer has not left for that.
    property bool pointerInside: false
    readonly property bool popupShown: Overlay.overlay !== null && Overlay.overlay.visible

    title: "Kiv"
    width: 360
    // Tall enough for an open confirmation even over a short list.
    height: Math.max(windowHold.value, 300)
    minimumWidth: 360
    maximumWidth: 360
    color: "#f6f6f8"
    flags: asPopup ? (Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint) : Qt.Window
    onActiveChanged: if (asPopup && !active) root.hide()
    onVisibleChanged: {
        if (!visible) pointerInside = false
        else root.startAtLogin.refresh()  // the user may have removed the entry by hand
    }

    HeightHold { id: windowHold; natural: content.implicitHeight; holding: root.holdLayout }
    // On the content item, so it stays hovered over any row, button or open confirmation.
    HoverHandler {
        id: pointer
        onHoveredChanged: {
            if (pointer.hovered) root.pointerInside = true
            else if (!root.popupShown) root.pointerInside = false
        }
    }

    ColumnLayout {
        id: content
        width: parent.width
        spacing: 0

        // --- signed out ---
        ColumnLayout {
            objectName: "signedOutPanel"
            visible: !root.popover.showsSignedIn
            spacing: 6
            Layout.fillWidth: true
            Layout.margins: 20
            Symbol { name: "arrow.triangle.2.circlepath"; size: 32; Layout.alignment: Qt.AlignHCenter }
            Label { text: "Kiv"; font.bold: true; font.pixelSize: 15; Layout.alignment: Qt.AlignHCenter }
            Label {
                text: "Sign in to start syncing"
                color: Colors.of("secondary")
                Layout.alignment: Qt.AlignHCenter
            }
            Button {
                objectName: "signInButton"
                Accessible.name: objectName
                text: "Sign In"
                icon.source: "image://symbol/person.crop.circle"
                // The glyph takes the label's colour, whatever the style paints the button with.
                icon.color: palette.buttonText
                highlighted: true
                Layout.fillWidth: true
                Layout.topMargin: 6
                implicitHeight: 34
                onClicked: root.actions.signIn()
            }
        }

        // --- signed in ---
        ColumnLayout {
            objectName: "signedInPanel"
            visible: root.popover.showsSignedIn
            spacing: 0
            Layout.fillWidth: true

            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 14
                spacing: 8
                Symbol { name: "person.crop.circle.fill"; size: 26 }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label {
                        objectName: "headerUserName"
                        text: root.popover.userName
                        font.bold: true
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    RowLayout {
                        spacing: 5
                        Rectangle { width: 7; height: 7; radius: 3.5; color: Colors.of(root.popover.statusColor) }
                        Label {
                            objectName: "headerStatus"
                            text: root.popover.statusText
                            font.pixelSize: 11
                            color: Colors.of("secondary")
                        }
                        // kiv turned the sign-in down (expired or removed token): the way back.
                        AbstractButton {
                            id: signInAgain
                            objectName: "signInAgainButton"
                            Accessible.name: objectName
                            visible: root.popover.offersSignIn
                            text: "Sign In\u2026"
                            contentItem: Label { text: signInAgain.text; font.pixelSize: 11; color: Colors.of("blue") }
                            onClicked: root.actions.signIn()
                        }
                    }
                }
                AbstractButton {
                    id: logout
                    objectName: "logoutButton"
                    Accessible.name: "Logout"
                    hoverEnabled: true
                    implicitHeight: 28
                    leftPadding: 8
                    rightPadding: 8
                    contentItem: RowLayout {
                        spacing: 4
                        Symbol { name: "rectangle.portrait.and.arrow.right"; size: 11 }
                        Label { text: "Logout"; font.pixelSize: 11 }
                    }
                    background: Rectangle {
                        radius: 6
                        border.color: Colors.of("separator")
                        color: logout.hovered ? Qt.rgba(0, 0, 0, 0.06) : "transparent"
                    }
                    onClicked: root.actions.signOut()
                }
            }
            Divider {}

            ColumnLayout {
                id: repoArea
                objectName: "repoArea"
                spacing: 0
                Layout.fillWidth: true
                Layout.preferredHeight: areaHold.value
                HeightHold { id: areaHold; natural: repoArea.implicitHeight; holding: root.holdLayout }
                Flickable {
                    id: repoList
                    objectName: "repoList"
                    visible: root.popover.hasRepos
                    Layout.fillWidth: true
                    implicitHeight: Math.min(repoColumn.implicitHeight, 420)
                    // Held too: a list scrolled to its end would otherwise slide down as it shrinks.
                    contentHeight: listHold.value
                    HeightHold { id: listHold; natural: repoColumn.implicitHeight; holding: root.holdLayout }
                    interactive: contentHeight > height
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar {}
                    ColumnLayout {
                        id: repoColumn
                        width: parent.width
                        spacing: 0
                        Repeater {
                            model: root.popover.engines
                            delegate: ColumnLayout {
                                id: boundRow
                                required property SyncEngine modelData
                                spacing: 0
                                Layout.fillWidth: true
                                RepoRow {
                                    engine: boundRow.modelData
                                    desktop: root.desktop
                                    holdLayout: root.holdLayout
                                    // The rows below would move up under the pointer: a popup closes
                                    // instead, the way it does when the user clicks elsewhere.
                                    onRemoveRequested: {
                                        root.popover.removeBinding(boundRow.modelData.id)
                                        if (root.asPopup)
                                            root.hide()
                                    }
                                }
                                Divider {}
                            }
                        }
                        Repeater {
                            model: root.popover.relinkRows
                            delegate: ColumnLayout {
                                id: relinkRow
                                required property var modelData
                                spacing: 0
                                Layout.fillWidth: true
                                RowLayout {
                                    Layout.fillWidth: true
                                    Layout.margins: 12
                                    Layout.leftMargin: 16
                                    spacing: 8
                                    Rectangle { width: 8; height: 8; radius: 4; color: Colors.of("orange") }
                                    ColumnLayout {
                                        spacing: 1
                                        Layout.fillWidth: true
                                        Label { text: relinkRow.modelData.name; font.weight: Font.Medium }
                                        Label { text: "Needs re-linking"; font.pixelSize: 11; color: Colors.of("orange") }
                                    }
                                    AbstractButton {
                                        objectName: "relink_" + relinkRow.modelData.id
                                        contentItem: Label { text: "Re-link"; font.pixelSize: 11; color: Colors.of("blue") }
                                        onClicked: root.actions.addRepo()
                                    }
                                    IconButton {
                                        objectName: "removeRelink_" + relinkRow.modelData.id
                                        symbol: "xmark.circle"
                                        onClicked: root.popover.removeBinding(relinkRow.modelData.id)
                                    }
                                }
                                Divider {}
                            }
                        }
                    }
                }
                ColumnLayout {
                    visible: !root.popover.hasRepos
                    Layout.fillWidth: true
                    Layout.margins: 16
                    spacing: 4
                    Label {
                        objectName: "noReposState"
                        Accessible.name: objectName
                        text: "No repos yet"
                        color: Colors.of("secondary")
                    }
                    Label {
                        text: "Add a folder and bind it to one of your repos to start syncing."
                        font.pixelSize: 11
                        color: Colors.of("secondary")
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                Item { Layout.fillHeight: true }
            }
            Divider {}
            MenuButton {
                objectName: "addRepoButton"
                label: "Add Repo..."
                systemImage: "plus.circle"
                onClicked: root.actions.addRepo()
            }
        }

        Divider {}
        MenuButton {
            objectName: "checkForUpdatesButton"
            label: "Check for Updates\u2026"
            systemImage: "arrow.down.app"
            onClicked: root.actions.checkForUpdates()
        }
        MenuButton {
            objectName: "startAtLoginButton"
            label: "Start at login"
            checkItem: true
            checked: root.startAtLogin.enabled
            onClicked: root.startAtLogin.setEnabled(!root.startAtLogin.enabled)
        }
        Label {
            objectName: "startAtLoginError"
            visible: text !== ""
            text: root.startAtLogin.error
            font.pixelSize: 11
            color: Colors.of("red")
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.leftMargin: 42
            Layout.rightMargin: 16
            Layout.bottomMargin: 4
        }
        MenuButton {
            objectName: "signOutButton"
            visible: root.popover.showsSignedIn
            label: "Sign Out"
            systemImage: "rectangle.portrait.and.arrow.right"
            onClicked: root.actions.signOut()
        }
        MenuButton {
            objectName: "quitButton"
            label: "Quit Kiv"
            systemImage: "power"
            onClicked: root.actions.quit()
        }
        Item { implicitHeight: 4 }
    }
}
