import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Paxlume.Ui

// The pairing section: nearby devices, the approval queue, the requests this device sent and the
// trusted devices, in one scrolling list of cards followed by 100 points of space for the floating
// navigation bar. While the page exists the pairing notifier keeps the nearby list fresh, and each
// new engine error is shown once as a toast.
Item {
    id: page

    required property PairingNotifier pairing
    required property SettingsNotifier settings

    PairingPageController {
        id: controller

        pairing: page.pairing
        settings: page.settings
    }

    Flickable {
        id: flickable

        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 2 * column.anchors.margins + 100
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ScrollBar.vertical: ScrollBar { }

        ColumnLayout {
            id: column

            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 16
            spacing: 16

            AppCard {
                objectName: "nearbyCard"
                Layout.fillWidth: true

                ColumnLayout {
                    width: parent.width
                    spacing: 10

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12

                        SettingsPanelHeader {
                            Layout.fillWidth: true
                            title: AppStrings.pairing.nearbyTitle
                            subtitle: AppStrings.pairing.nearbySubtitle
                        }

                        AppIconButton {
                            objectName: "refreshButton"
                            iconName: "refresh"
                            label: AppStrings.pairing.refresh
                            onClicked: controller.refreshDiscovery()
                        }
                    }

                    AppText {
                        objectName: "nearbyEmptyText"
                        Layout.fillWidth: true
                        Layout.topMargin: 6
                        visible: page.pairing.nearbyEmptyText !== ""
                        role: "bodyMedium"
                        text: page.pairing.nearbyEmptyText
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                    }

                    Repeater {
                        model: page.pairing.peers

                        delegate: PairingPeerRow {
                            required property var row

                            objectName: "peerRow_" + row.key
                            Layout.fillWidth: true
                            peer: row
                            onPairRequested: (deviceId) => controller.requestPairing(deviceId)
                        }
                    }
                }
            }

            AppCard {
                objectName: "approvalCard"
                Layout.fillWidth: true
                visible: page.pairing.incomingSessions.count > 0

                ColumnLayout {
                    width: parent.width
                    spacing: 16

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12

                        SettingsPanelHeader {
                            Layout.fillWidth: true
                            title: AppStrings.pairing.approvalTitle
                            subtitle: AppStrings.pairing.approvalSubtitle
                        }

                        AppChip {
                            objectName: "incomingCount"
                            label: String(page.pairing.incomingSessions.count)
                        }
                    }

                    Repeater {
                        model: page.pairing.incomingSessions

                        delegate: PairingIncomingSessionRow {
                            required property var row

                            objectName: "incomingRow_" + row.key
                            Layout.fillWidth: true
                            session: row
                            onApproveRequested: (sessionId) => controller.approve(sessionId)
                            onDeclineRequested: (sessionId) => controller.decline(sessionId)
                        }
                    }
                }
            }

            PairingOutgoingPanel {
                objectName: "outgoingPanel"
                Layout.fillWidth: true
                visible: page.pairing.outgoingSessions.count > 0
                pairing: page.pairing
                onCancelRequested: (sessionId) => controller.cancelOutgoing(sessionId)
            }

            AppCard {
                objectName: "trustedCard"
                Layout.fillWidth: true
                visible: page.settings.pairedPeerCount > 0

                ColumnLayout {
                    width: parent.width
                    spacing: 14

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12

                        SettingsPanelHeader {
                            Layout.fillWidth: true
                            title: AppStrings.pairing.trustedTitle
                            subtitle: AppStrings.pairing.trustedSubtitle
                        }

                        AppChip {
                            objectName: "trustedCount"
                            iconName: "verified"
                            label: String(page.settings.pairedPeerCount)
                        }
                    }

                    Repeater {
                        model: page.settings.pairedPeers

                        delegate: SettingsPairedDeviceRow {
                            required property var row

                            objectName: "trustedRow_" + row.deviceId
                            Layout.fillWidth: true
                            peer: row
                            onUnpairRequested: (deviceId) =>
                                controller.confirmUnpairDevice(deviceId, row.displayName)
                        }
                    }
                }
            }
        }
    }
}
