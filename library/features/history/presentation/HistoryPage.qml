import QtQuick
import QtQuick.Layouts
import Paxlume.Ui

// The history section: the bundles waiting for approval, then the timeline of clipboard texts
// and transfers (cards built as they scroll into view), or an empty-state card; 100 points of
// space at the end so nothing stays under the floating navigation bar.
Item {
    id: page

    required property HistoryNotifier history

    HistoryPageController {
        id: controller

        history: page.history
    }

    ListView {
        id: timeline

        objectName: "historyTimeline"
        anchors.fill: parent
        leftMargin: 20
        rightMargin: 20
        topMargin: 20
        spacing: 12
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: page.history.timeline

        // An offer waits for the user without a time-out, and may be all that tells of it: a new
        // one is brought into view. Its card goes into the header, which a list keeping its place
        // grows upwards out of sight, and is laid out a moment after it is added; so until the
        // user moves the list, its top follows the header.
        property bool followsApprovals: false

        function showApprovals() {
            followsApprovals = true;
            toTop();
        }

        function toTop() {
            contentY = originY - topMargin;
        }

        onMovementStarted: followsApprovals = false
        onOriginYChanged: if (followsApprovals) toTop()

        Connections {
            target: page.history.inbox

            function onRowsInserted() { timeline.showApprovals() }
        }

        header: Column {
            id: header

            width: timeline.width - timeline.leftMargin - timeline.rightMargin
            spacing: 0
            onHeightChanged: if (timeline.followsApprovals) timeline.toTop()

            AppCard {
                objectName: "pendingApprovalCard"
                width: parent.width
                visible: page.history.hasInbox
                padding: 20

                ColumnLayout {
                    width: parent.width
                    spacing: 12

                    AppText {
                        Layout.fillWidth: true
                        role: "titleLarge"
                        text: AppStrings.history.pendingApprovalTitle
                        wrapMode: Text.Wrap
                    }

                    AppText {
                        Layout.fillWidth: true
                        role: "bodyMedium"
                        text: AppStrings.history.pendingApprovalText
                        wrapMode: Text.Wrap
                    }

                    Repeater {
                        model: page.history.inbox

                        HistoryInboxApprovalCard {
                            required property string key

                            objectName: key
                            Layout.fillWidth: true
                            onApproveRequested: controller.approve(key)
                            onRejectRequested: controller.reject(key)
                        }
                    }
                }
            }

            // The gap between the approvals and the timeline.
            Item {
                width: 1
                height: page.history.hasInbox ? 12 : 0
            }

            Item {
                width: parent.width
                visible: page.history.timelineEmpty
                height: visible ? Math.max(emptyCard.implicitHeight,
                    timeline.height - timeline.topMargin - y - 100) : 0

                AppCard {
                    id: emptyCard

                    objectName: "emptyStateCard"
                    anchors.centerIn: parent
                    width: Math.min(parent.width, 440)
                    padding: 24

                    ColumnLayout {
                        width: parent.width
                        spacing: 10

                        AppIcon {
                            Layout.alignment: Qt.AlignHCenter
                            name: "history"
                            size: 32
                        }

                        AppText {
                            objectName: "emptyStateTitle"
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            role: "titleLarge"
                            wrapMode: Text.Wrap
                            text: page.history.hasInbox ? AppStrings.history.emptyWhileWaitingTitle
                                : AppStrings.history.emptyTitle
                        }

                        AppText {
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            role: "bodyMedium"
                            wrapMode: Text.Wrap
                            text: page.history.hasInbox ? AppStrings.history.emptyWhileWaitingText
                                : AppStrings.history.emptyText
                        }
                    }
                }
            }
        }

        delegate: HistoryTimelineCard {
            required property string key

            objectName: key
            width: timeline.width - timeline.leftMargin - timeline.rightMargin
            onActionRequested: (action) => controller.runCardAction(key, action)
        }

        footer: Item {
            width: 1
            height: 100
        }
    }
}
