import QtQuick
import Paxlume.Ui

// AppChip with the dashboard's own symbols (DashboardIcon): the sync status chip's bolt.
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

        DashboardIcon {
            anchors.verticalCenter: parent.verticalCenter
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
