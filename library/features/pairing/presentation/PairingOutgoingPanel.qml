import QtQuick
import QtQuick.Layouts
import Paxlume.Ui

// "Outgoing requests": the requests this device sent, each with its cancel button.
AppCard {
    id: panel

    required property PairingNotifier pairing

    signal cancelRequested(string sessionId)

    ColumnLayout {
        width: parent.width
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            SettingsPanelHeader {
                Layout.fillWidth: true
                title: AppStrings.pairing.outgoingTitle
                subtitle: AppStrings.pairing.outgoingSubtitle
            }

            AppChip {
                objectName: "outgoingCount"
                label: String(panel.pairing.outgoingSessions.count)
            }
        }

        Repeater {
            model: panel.pairing.outgoingSessions

            delegate: PairingOutgoingSessionCard {
                required property var row

                Layout.fillWidth: true
                session: row
                onCancelRequested: (sessionId) => panel.cancelRequested(sessionId)
            }
        }
    }
}
