import QtQuick
import QtQuick.Layouts
import Paxlume.Ui

// One bundle waiting for approval: the peer, the size or file count (and a folder's total), the
// title, and "Reject" and "Approve" side by side. Both stay enabled while a pass runs; the card
// goes when the engine's next snapshot no longer shows the records as waiting.
AppCard {
    id: card

    required property string peerLabel
    required property string sizeChip
    required property string totalChip
    required property string title
    required property string icon

    signal approveRequested()
    signal rejectRequested()

    padding: 16
    fillColor: AppTheme.background

    ColumnLayout {
        width: card.availableWidth
        spacing: 12

        Flow {
            Layout.fillWidth: true
            spacing: 8

            AppChip {
                label: card.peerLabel
                iconName: "desktop"
            }

            AppChip {
                label: card.sizeChip
            }

            AppChip {
                visible: card.totalChip !== ""
                label: card.totalChip
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            AppIcon {
                name: card.icon
                size: 22
            }

            AppText {
                Layout.fillWidth: true
                role: "titleMedium"
                text: card.title
                elide: Text.ElideMiddle
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            HistoryActionButton {
                objectName: "rejectButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: AppStrings.history.reject
                iconName: "close"
                run: () => card.rejectRequested()
            }

            HistoryActionButton {
                objectName: "approveButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                filled: true
                text: AppStrings.history.approve
                iconName: "download"
                run: () => card.approveRequested()
            }
        }
    }
}
