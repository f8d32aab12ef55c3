import QtQuick
import QtQuick.Layouts
import Paxlume.Ui

// One paired device: its icon, its name, "<platform> · <host>:<port>" and a text button "Unpair"
// that runs the caller's action (unpairRequested). `peer` is a row of SettingsNotifier.pairedPeers.
RowLayout {
    id: row

    property var peer: ({})

    signal unpairRequested(string deviceId)

    spacing: 12

    Rectangle {
        Layout.preferredWidth: 42
        Layout.preferredHeight: 42
        radius: 14
        color: AppTheme.background

        AppIcon {
            anchors.centerIn: parent
            name: row.peer.isDesktop ? "laptop" : "phone"
            size: 20
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2

        AppText {
            objectName: "deviceName"
            Layout.fillWidth: true
            role: "titleMedium"
            text: row.peer.displayName !== undefined ? row.peer.displayName : ""
            elide: Text.ElideRight
        }

        AppText {
            objectName: "deviceLine"
            Layout.fillWidth: true
            role: "bodySmall"
            text: row.peer.line !== undefined ? row.peer.line : ""
            elide: Text.ElideRight
        }
    }

    AppTextButton {
        objectName: "unpairButton"
        text: AppStrings.settings.unpair
        // A function, so that "$" in a name is taken as it is.
        Accessible.name: AppStrings.settings.unpairDevice.replace("%1",
            () => row.peer.displayName !== undefined ? row.peer.displayName : "")
        onClicked: row.unpairRequested(row.peer.deviceId)
    }
}
