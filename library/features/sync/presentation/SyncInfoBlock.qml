import QtQuick
import Paxlume.Ui

// The "Nearby and trusted" card: trusted devices, other nearby devices, connected peers.
AppCard {
    id: block

    property int trustedCount
    property int otherNearbyCount
    property int connectedCount

    padding: 22
    radius: 28

    Column {
        width: block.availableWidth
        spacing: 0

        AppText {
            width: parent.width
            role: "headlineMedium"
            text: AppStrings.sync.nearbyTitle
            wrapMode: Text.Wrap
        }
        Item { width: 1; height: 6 }
        AppText {
            width: parent.width
            role: "bodyMedium"
            text: AppStrings.sync.nearbySubtitle
            wrapMode: Text.Wrap
        }
        Item { width: 1; height: 16 }
        Column {
            width: parent.width
            spacing: 12

            SyncInfoRow {
                objectName: "trustedDevicesRow"
                width: parent.width
                label: AppStrings.sync.trustedDevices
                value: String(block.trustedCount)
                iconName: "shield"
            }
            SyncInfoRow {
                objectName: "otherNearbyRow"
                width: parent.width
                label: AppStrings.sync.otherNearbyDevices
                value: String(block.otherNearbyCount)
                iconName: "wifi"
            }
            SyncInfoRow {
                objectName: "connectedPeersRow"
                width: parent.width
                label: AppStrings.sync.connectedPeers
                value: String(block.connectedCount)
                iconName: "link"
            }
        }
    }
}
