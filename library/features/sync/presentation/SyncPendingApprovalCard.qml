import QtQuick
import QtQuick.Layouts
import Paxlume.Ui

// One incoming approval (a row of the notifier's approvals): icon, title, the folder line of a
// batch with a folder, the description, then "Decline" and "Approve".
Rectangle {
    id: card

    required property var row

    signal approveRequested(var transferIds)
    signal declineRequested(var transferIds)

    implicitHeight: content.implicitHeight + 28
    radius: 22
    color: AppTheme.background

    ColumnLayout {
        id: content

        anchors.fill: parent
        anchors.margins: 14
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            Rectangle {
                Layout.preferredWidth: 42
                Layout.preferredHeight: 42
                Layout.alignment: Qt.AlignTop
                radius: 14
                color: AppTheme.surface

                AppIcon {
                    anchors.centerIn: parent
                    name: card.row.isBatch ? "folderOpen" : "file"
                    size: 20
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                AppText {
                    objectName: "approvalTitle"
                    Layout.fillWidth: true
                    role: "titleMedium"
                    text: card.row.title
                    elide: Text.ElideMiddle
                }
                AppText {
                    Layout.fillWidth: true
                    visible: card.row.folderLine !== ""
                    role: "bodySmall"
                    text: card.row.folderLine
                }
            }
        }

        AppText {
            objectName: "approvalDescription"
            Layout.fillWidth: true
            Layout.topMargin: 4
            role: "bodySmall"
            text: card.row.description
            wrapMode: Text.Wrap
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 12
            spacing: 10

            AppOutlinedButton {
                objectName: "declineButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: AppStrings.sync.decline
                onClicked: card.declineRequested(card.row.transferIds)
            }
            AppFilledButton {
                objectName: "approveButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: AppStrings.sync.approve
                onClicked: card.approveRequested(card.row.transferIds)
            }
        }
    }
}
