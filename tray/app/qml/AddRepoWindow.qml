pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Kiv
import "Colors.js" as Colors

// The add-repo flow: the model's current step, and the calls its buttons make.
Window {
    id: root
    required property AddRepoModel model
    required property DesktopActions desktop
    readonly property string phase: model.phase
    title: "Add Repo"
    width: 380
    height: 420
    flags: Qt.Dialog | Qt.WindowTitleHint | Qt.WindowCloseButtonHint
    color: "#f6f6f8"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 18
        spacing: 14

        RowLayout {
            Layout.fillWidth: true
            Label { text: "Add Repo"; font.bold: true; font.pixelSize: 15; Layout.fillWidth: true }
            Button { objectName: "addRepoCancel"; text: "Cancel"; onClicked: root.close() }
        }

        RowLayout {
            visible: root.phase === "loading" || root.phase === "binding"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 20
            Layout.bottomMargin: 20
            BusyIndicator { running: parent.visible; implicitWidth: 20; implicitHeight: 20 }
            Label {
                text: root.phase === "binding" ? "Binding folder..." : "Loading your repos..."
                color: Colors.of("secondary")
            }
        }

        RowLayout {
            visible: root.phase === "done"
            Symbol { name: "checkmark.circle.fill"; tint: "green" }
            Label { objectName: "addRepoDone"; text: root.model.doneText; color: Colors.of("green") }
        }

        ColumnLayout {
            visible: root.phase === "failed"
            RowLayout {
                Symbol { name: "exclamationmark.triangle"; tint: "red" }
                Label {
                    objectName: "addRepoError"
                    text: root.model.errorMessage
                    color: Colors.of("red")
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
            Button { objectName: "addRepoStartOver"; text: "Start over"; onClicked: root.model.loadRepos() }
        }

        ColumnLayout {
            visible: root.phase === "chooseRepo"
            spacing: 8
            Layout.fillWidth: true
            Label { text: "1. Choose a repo"; font.weight: Font.Medium }
            Label {
                text: "Pick one of your repos to sync (new or existing), then choose where it lives on this computer."
                font.pixelSize: 11
                color: Colors.of("secondary")
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Label {
                objectName: "addRepoAllBound"
                visible: text !== ""
                text: root.model.noRepoOffered
                font.pixelSize: 11
                color: Colors.of("secondary")
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Rectangle {
                objectName: "addRepoList"
                visible: root.model.noRepoOffered === ""
                Layout.fillWidth: true
                implicitHeight: root.model.repoListHeight
                radius: 6
                color: "transparent"
                border.color: Colors.of("separator")
                ListView {
                    anchors.fill: parent
                    anchors.margins: 2
                    clip: true
                    model: root.model.existingRepos
                    delegate: AbstractButton {
                        id: repoChoice
                        required property var modelData
                        objectName: "chooseRepo_" + modelData.slug
                        width: ListView.view.width
                        height: 44
                        leftPadding: 10
                        rightPadding: 10
                        onClicked: root.model.chooseRepo(modelData.id)
                        // A long name or slug is elided; the badge and chevron keep their place.
                        contentItem: RowLayout {
                            spacing: 6
                            ColumnLayout {
                                spacing: 1
                                Layout.fillWidth: true
                                Layout.minimumWidth: 0
                                Label {
                                    objectName: "repoChoiceName_" + repoChoice.modelData.slug
                                    text: repoChoice.modelData.name
                                    elide: Text.ElideRight
                                    Layout.fillWidth: true
                                    Layout.minimumWidth: 0
                                }
                                Label {
                                    text: "/r/" + repoChoice.modelData.slug
                                    font.pixelSize: 11
                                    color: Colors.of("secondary")
                                    elide: Text.ElideMiddle
                                    Layout.fillWidth: true
                                    Layout.minimumWidth: 0
                                }
                            }
                            Label {
                                objectName: "repoChoiceBadge_" + repoChoice.modelData.slug
                                text: repoChoice.modelData.visibility
                                font.pixelSize: 10
                                color: Colors.of("secondary")
                                padding: 3
                                background: Rectangle { radius: height / 2; color: Qt.rgba(0.43, 0.43, 0.45, 0.15) }
                            }
                            Symbol {
                                objectName: "repoChoiceChevron_" + repoChoice.modelData.slug
                                name: "chevron.right"
                                size: 10
                                tint: "tertiary"
                            }
                        }
                        background: Rectangle { color: repoChoice.hovered ? Qt.rgba(0, 0, 0, 0.05) : "transparent" }
                    }
                }
            }
            Label { text: "Or create a new repo"; font.weight: Font.Medium }
            TextField {
                objectName: "addRepoNameField"
                placeholderText: "New repo name"
                text: root.model.newRepoName
                onTextEdited: root.model.newRepoName = text
                Layout.fillWidth: true
            }
            Label { text: root.model.slugPreview; font.pixelSize: 11; color: Colors.of("secondary") }
            Button {
                objectName: "addRepoCreateButton"
                text: "Continue"
                highlighted: true
                enabled: root.model.canCreate
                onClicked: root.model.createNewRepo()
            }
        }

        ColumnLayout {
            visible: root.phase === "chooseFolder"
            spacing: 8
            Layout.fillWidth: true
            Label { text: root.model.chooseFolderTitle; font.weight: Font.Medium; wrapMode: Text.Wrap; Layout.fillWidth: true }
            Label {
                text: "A folder on this computer to sync with the repo. If the repo already has files, the first Sync downloads them here."
                font.pixelSize: 11
                color: Colors.of("secondary")
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            RowLayout {
                Layout.fillWidth: true
                Symbol { name: "folder" }
                Label {
                    objectName: "addRepoProposedFolder"
                    text: root.model.proposedFolderDisplay
                    font.family: "monospace"
                    font.pixelSize: 11
                    color: Colors.of("secondary")
                    elide: Text.ElideMiddle
                    Layout.fillWidth: true
                }
            }
            Button { objectName: "addRepoUseFolder"; text: "Use this folder"; highlighted: true; onClicked: root.model.useProposedFolder() }
            Button {
                objectName: "addRepoChooseFolder"
                text: "Choose a different folder\u2026"
                onClicked: {
                    const folder = root.desktop.chooseFolder(root.model.openPanelMessage)
                    if (folder !== "") root.model.useChosenFolder(folder)
                }
            }
            Button { objectName: "addRepoBackToRepo"; text: "Back"; flat: true; onClicked: root.model.loadRepos() }
        }

        ColumnLayout {
            visible: root.phase === "rebindWarning"
            spacing: 8
            Layout.fillWidth: true
            RowLayout {
                Symbol { name: "exclamationmark.triangle"; tint: "orange" }
                Label { text: "Replace existing link?"; color: Colors.of("orange"); font.weight: Font.Medium }
            }
            Label {
                objectName: "addRepoRebindMessage"
                text: root.model.rebindMessage
                color: Colors.of("secondary")
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            RowLayout {
                Button { objectName: "addRepoRebindBack"; text: "Back"; onClicked: root.model.loadRepos() }
                Button { objectName: "addRepoRebindConfirm"; text: "Replace link"; highlighted: true; onClicked: root.model.replaceLink() }
            }
        }
        Item { Layout.fillHeight: true }
    }
}
