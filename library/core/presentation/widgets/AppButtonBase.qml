import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Paxlume.Ui

// What the three buttons share: exactly 50 high, fully rounded (radius 40), the label in
// labelLarge as plain text, an optional icon before it; reached by Tab, pressed with Space,
// Enter or Return; its accessible name is its label, and assistive technology's press clicks it
// (Qt Quick 6.4 reports that action done without clicking a button that names its role).
Button {
    id: control

    property string iconName
    property color fillColor: "transparent"
    property color labelColor: AppTheme.textPrimary
    property color borderColor: "transparent"
    property real borderWidth: 0

    implicitHeight: AppTheme.buttonHeight
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
        implicitContentWidth + leftPadding + rightPadding)
    Layout.minimumHeight: AppTheme.buttonHeight
    Layout.maximumHeight: AppTheme.buttonHeight
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true

    Accessible.name: text
    Accessible.role: Accessible.Button
    Accessible.onPressAction: if (control.enabled) control.clicked()
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

    contentItem: Item {
        readonly property real iconSpace: control.iconName !== "" ? 18 + row.spacing : 0

        implicitWidth: label.implicitWidth + iconSpace
        implicitHeight: Math.max(label.implicitHeight, 18)
        opacity: control.enabled ? 1 : 0.38

        Row {
            id: row

            anchors.centerIn: parent
            spacing: 8

            AppIcon {
                anchors.verticalCenter: parent.verticalCenter
                visible: control.iconName !== ""
                name: control.iconName
                size: 18
                color: control.labelColor
            }

            AppText {
                id: label

                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, Math.max(0, row.parent.width - row.parent.iconSpace))
                role: "labelLarge"
                text: control.text
                color: control.labelColor
                elide: Text.ElideRight
                Accessible.ignored: true
            }
        }
    }

    background: Rectangle {
        implicitHeight: AppTheme.buttonHeight
        radius: AppTheme.buttonRadius
        color: control.down ? Qt.darker(control.fillColor.a > 0 ? control.fillColor : "#F3F0EA", 1.06)
            : control.hovered && control.fillColor.a === 0 ? "#0D111111" : control.fillColor
        opacity: control.enabled ? 1 : 0.5
        border.color: control.visualFocus ? AppTheme.primary : control.borderColor
        border.width: control.visualFocus ? 2 : control.borderWidth
    }
}
