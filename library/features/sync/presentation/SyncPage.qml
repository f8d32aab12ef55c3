import QtQuick
import QtQuick.Layouts
import Paxlume.Ui

// The sync section: one scrolling list (16 on top and between cards, 100 at the end, room for the
// floating navigation bar) of "Incoming files" (only with approvals), "Nearby and trusted" and
// "Send now" with the staged bundles. Every button is always enabled and never busy: the engine's
// next snapshots show what an action did.
Item {
    id: page

    required property SyncNotifier notifier

    SyncPageController {
        id: controller

        notifier: page.notifier
    }

    Flickable {
        id: list

        objectName: "syncList"
        anchors.fill: parent
        contentWidth: width
        contentHeight: cards.implicitHeight + 16 + 100
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: cards

            objectName: "syncCards"
            x: 16
            y: 16
            width: list.width - 32
            spacing: 16

            AppCard {
                id: incomingCard

                objectName: "incomingCard"
                width: parent.width
                visible: page.notifier.approvals.count > 0
                padding: 22
                radius: 28

                Column {
                    width: incomingCard.availableWidth
                    spacing: 0

                    AppText {
                        width: parent.width
                        role: "titleLarge"
                        text: AppStrings.sync.incomingTitle
                        wrapMode: Text.Wrap
                    }
                    Item { width: 1; height: 6 }
                    AppText {
                        width: parent.width
                        role: "bodyMedium"
                        text: AppStrings.sync.incomingSubtitle
                        wrapMode: Text.Wrap
                    }
                    Item { width: 1; height: 16 }
                    Column {
                        width: parent.width
                        spacing: 12

                        Repeater {
                            model: page.notifier.approvals

                            SyncPendingApprovalCard {
                                objectName: "approvalCard"
                                width: parent.width
                                onApproveRequested: (ids) => controller.approve(ids)
                                onDeclineRequested: (ids) => controller.decline(ids)
                            }
                        }
                    }
                }
            }

            SyncInfoBlock {
                objectName: "nearbyCard"
                width: parent.width
                trustedCount: controller.trustedCount
                otherNearbyCount: controller.otherNearbyCount
                connectedCount: controller.connectedCount
            }

            AppCard {
                id: sendCard

                objectName: "sendNowCard"
                width: parent.width
                padding: 22
                radius: 28

                Column {
                    width: sendCard.availableWidth
                    spacing: 0

                    AppText {
                        width: parent.width
                        role: "titleLarge"
                        text: AppStrings.sync.sendNowTitle
                        wrapMode: Text.Wrap
                    }
                    Item { width: 1; height: 6 }
                    AppText {
                        width: parent.width
                        role: "bodyMedium"
                        text: AppStrings.sync.sendNowSubtitle
                        wrapMode: Text.Wrap
                    }
                    Item { width: 1; height: 12 }
                    RowLayout {
                        width: parent.width
                        spacing: 8

                        AppFilledButton {
                            objectName: "sendFilesButton"
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            iconName: "paperclip"
                            text: AppStrings.sync.sendFiles
                            onClicked: controller.sendFiles()
                        }
                        AppOutlinedButton {
                            objectName: "sendClipboardButton"
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            text: AppStrings.sync.sendClipboard
                            onClicked: controller.sendClipboard()
                        }
                    }
                    Item { width: 1; height: 8 }
                    AppOutlinedButton {
                        objectName: "sendFolderButton"
                        width: parent.width
                        iconName: "folderOpen"
                        text: AppStrings.sync.sendFolder
                        onClicked: controller.sendFolder()
                    }
                    Item { width: 1; height: 14 }
                    Rectangle {
                        objectName: "dropHint"
                        width: parent.width
                        implicitHeight: hintRow.implicitHeight + 28
                        radius: 18
                        color: AppTheme.background
                        border.color: AppTheme.divider
                        border.width: 1

                        RowLayout {
                            id: hintRow

                            anchors.fill: parent
                            anchors.margins: 14
                            spacing: 10

                            AppIcon {
                                Layout.alignment: Qt.AlignTop
                                name: "upload"
                                size: 20
                                color: AppTheme.textSecondary
                            }
                            AppText {
                                Layout.fillWidth: true
                                role: "bodyMedium"
                                text: AppStrings.sync.dropHint
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                    Item {
                        width: 1
                        height: 16
                        visible: page.notifier.draftBundles.count > 0
                    }
                    Column {
                        width: parent.width
                        spacing: 10
                        bottomPadding: page.notifier.draftBundles.count > 0 ? 10 : 0

                        Repeater {
                            model: page.notifier.draftBundles

                            SyncDraftCard {
                                objectName: "draftCard"
                                width: parent.width
                                onChooseDeviceRequested: (ids) => controller.chooseDevice(ids)
                                onRemoveRequested: (ids) => controller.remove(ids)
                            }
                        }
                    }
                }
            }
        }
    }
}
