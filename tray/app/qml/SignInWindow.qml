import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Kiv
import "Colors.js" as Colors

// Asks for a magic link by e-mail, or takes the token (or whole link) pasted from it. Closing
// only hides the window, so its fields and status line survive.
Window {
    id: root
    required property SignInModel model
    title: "Sign In to Kiv"
    width: 380
    // A failure carries kiv's explanation, often longer than one line: the status line wraps,
    // and the window grows when it needs more room than the bottom margin gives.
    height: Math.max(280, statusLabel.y + statusLabel.height + 8)
    minimumWidth: 380
    maximumWidth: 380
    minimumHeight: height
    maximumHeight: height
    flags: Qt.Dialog | Qt.WindowTitleHint | Qt.WindowCloseButtonHint
    color: "#f6f6f8"

    Connections {
        target: root.model
        function onCloseRequested() { root.close() }
    }

    // Frames as x, y from the top-left corner of the 380 x 280 window. The buttons are wide enough
    // for "Send Magic Link" in the desktop's own font.
    Label { x: 24; y: 26; width: 332; height: 24; text: "Sign in to Kiv"; font.pixelSize: 18; font.weight: Font.DemiBold }
    Label { x: 24; y: 68; width: 332; height: 18; text: "Email"; font.pixelSize: 13 }
    TextField {
        id: emailField
        objectName: "emailField"
        x: 24; y: 90; width: 214; height: 24
        padding: 4
        placeholderText: "you@example.com"
    }
    Button {
        objectName: "sendButton"
        x: 244; y: 89; width: 112; height: 26
        text: "Send Magic Link"
        font.pixelSize: 11
        enabled: root.model.sendEnabled
        onClicked: root.model.sendMagicLink(emailField.text)
    }
    Rectangle { x: 24; y: 149; width: 332; height: 1; color: Colors.of("separator") }
    Label {
        x: 24; y: 156; width: 332; height: 18
        text: "Or paste the token from the email link"
        font.pixelSize: 13
        color: Colors.of("secondary")
    }
    TextField {
        id: tokenField
        objectName: "tokenField"
        x: 24; y: 178; width: 214; height: 24
        padding: 4
        placeholderText: "magic link or token"
    }
    Button {
        objectName: "verifyButton"
        x: 244; y: 177; width: 112; height: 26
        text: "Verify"
        font.pixelSize: 11
        enabled: root.model.verifyEnabled
        onClicked: root.model.verifyToken(tokenField.text)
    }
    Label {
        id: statusLabel
        objectName: "statusLabel"
        x: 24; y: 224; width: 332
        height: Math.max(18, implicitHeight)
        text: root.model.statusText
        font.pixelSize: 12
        color: Colors.of(root.model.statusColor)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
    }
}
