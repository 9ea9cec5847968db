import QtQml

// A height that does not shrink while `holding`: it keeps the largest `natural` height seen, so
// what lies below stays where the pointer found it when something above collapses. Once the hold
// ends it follows `natural` again.
QtObject {
    id: hold
    property real natural: 0
    property bool holding: false
    property real held: 0
    readonly property real value: hold.holding ? Math.max(hold.natural, hold.held) : hold.natural
    onNaturalChanged: if (hold.holding) hold.held = Math.max(hold.held, hold.natural)
    onHoldingChanged: hold.held = hold.natural
}
