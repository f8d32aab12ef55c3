import QtQuick
import QtQuick.Controls.Basic
import Paxlume.Ui

// A switch that shows only the published value: a click (or Space, Enter, Return) asks for the
// other value through toggleRequested and never flips the switch itself; it moves when the
// owner publishes the new value into `value`. Assistive technology's toggle and press are clicks.
AbstractButton {
    id: control

    property bool value: false

    signal toggleRequested(bool requested)

    checkable: false
    checked: value
    implicitWidth: 52
    implicitHeight: 32
    padding: 0
    focusPolicy: Qt.StrongFocus

    Accessible.role: Accessible.CheckBox
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: value

    onClicked: toggleRequested(!value)
    Keys.onReturnPressed: control.toggleRequested(!control.value)
    Keys.onEnterPressed: control.toggleRequested(!control.value)

    contentItem: Item { }

    background: Rectangle {
        implicitWidth: 52
        implicitHeight: 32
        radius: height / 2
        color: control.value ? AppTheme.primary : AppTheme.divider
        opacity: control.enabled ? 1 : 0.5
        border.color: AppTheme.primary
        border.width: control.visualFocus ? 2 : 0

        Behavior on color {
            ColorAnimation { duration: 150; easing.type: Easing.OutCubic }
        }

        Rectangle {
            width: 24
            height: 24
            radius: 12
            y: 4
            x: control.value ? parent.width - width - 4 : 4
            color: "white"

            Behavior on x {
                NumberAnimation { duration: 150; easing.type: Easing.OutCubic }
            }
        }
    }
}
