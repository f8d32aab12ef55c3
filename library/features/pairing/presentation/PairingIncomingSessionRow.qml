import QtQuick
import QtQuick.Layouts
import Paxlume.Ui

// One pairing request sent to this device: the requester's name, "<platform> · expires in M:SS",
// the code, and "Decline" and the approve button side by side, of equal width. `session` is a row
// of PairingNotifier.incomingSessions.
ColumnLayout {
    id: row

    property var session: ({})

    signal approveRequested(string sessionId)
    signal declineRequested(string sessionId)

    spacing: 10

    RowLayout {
        Layout.fillWidth: true
        spacing: 12

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            AppText {
                Layout.fillWidth: true
                role: "titleMedium"
                text: row.session.displayName !== undefined ? row.session.displayName : ""
                elide: Text.ElideRight
            }

            AppText {
                objectName: "incomingDetails"
                Layout.fillWidth: true
                role: "bodySmall"
                text: row.session.details !== undefined ? row.session.details : ""
                elide: Text.ElideRight
            }
        }

        AppChip {
            label: row.session.codeText !== undefined ? row.session.codeText : ""
            iconName: "lock"
        }
    }

    RowLayout {
        id: buttons

        Layout.fillWidth: true
        spacing: 10

        AppOutlinedButton {
            objectName: "declineButton"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            enabled: row.session.buttonsEnabled === true
            text: AppStrings.pairing.decline
            onClicked: row.declineRequested(row.session.key)
        }

        AppFilledButton {
            objectName: "approveButton"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            enabled: row.session.buttonsEnabled === true
            text: row.session.approveText !== undefined ? row.session.approveText : ""
            onClicked: row.approveRequested(row.session.key)
        }
    }
}
