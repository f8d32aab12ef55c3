import QtQuick
import QtQuick.Controls.Basic
import Paxlume.Ui

// A round icon-only button. `label` names its action: the accessible name and the tooltip.
Button {
    id: control

    property string iconName
    property string label
    property color iconColor: AppTheme.textPrimary
    property color fillColor: "transparent"
    property real iconSize: 20

    implicitWidth: 40
    implicitHeight: 40
    padding: 0
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    display: AbstractButton.IconOnly

    Accessible.name: label
    Accessible.role: Accessible.Button
    Accessible.onPressAction: if (control.enabled) control.clicked()
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

    contentItem: Item {
        opacity: control.enabled ? 1 : 0.38

        AppIcon {
            anchors.centerIn: parent
            name: control.iconName
            size: control.iconSize
            color: control.iconColor
        }
    }

    background: Rectangle {
        radius: width / 2
        color: control.down ? "#1A111111" : control.hovered ? "#0D111111" : control.fillColor
        border.color: AppTheme.primary
        border.width: control.visualFocus ? 2 : 0
    }

    ToolTip {
        visible: control.hovered && control.label !== ""
        delay: 600

        contentItem: AppText {
            role: "bodySmall"
            text: control.label
            color: "white"
        }

        background: Rectangle {
            radius: 8
            color: AppTheme.snackBar
        }
    }
}
