import QtQuick
import Paxlume.Ui

// A fully rounded pill: optional icon (14, 6 before the label) and the label in bodySmall at
// weight 700, both in the foreground colour, on the background colour with a thin warm border.
Rectangle {
    id: chip

    property string label
    property string iconName
    property color backgroundColor: AppTheme.surface
    property color foregroundColor: AppTheme.textPrimary

    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 16
    radius: height / 2
    color: backgroundColor
    border.color: AppTheme.cardBorder
    border.width: 1

    Accessible.role: Accessible.StaticText
    Accessible.name: label

    Row {
        id: row

        anchors.centerIn: parent
        spacing: 6

        AppIcon {
            anchors.verticalCenter: parent.verticalCenter
            visible: chip.iconName !== ""
            name: chip.iconName
            size: 14
            color: chip.foregroundColor
        }

        AppText {
            anchors.verticalCenter: parent.verticalCenter
            role: "bodySmall"
            text: chip.label
            color: chip.foregroundColor
            font.weight: 700
            Accessible.ignored: true
        }
    }
}
