import QtQuick
import QtQuick.Layouts
import Paxlume.Ui

// One pairing request sent by this device: the peer's name, "Waiting for <name> to approve this
// request.", the code, "Expires in M:SS" and, at the right, the cancel button. `session` is a row
// of PairingNotifier.outgoingSessions.
AppCard {
    id: card

    property var session: ({})

    signal cancelRequested(string sessionId)

    padding: 16
    radius: 22
    fillColor: AppTheme.background

    RowLayout {
        width: parent.width
        spacing: 12

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6

            AppText {
                Layout.fillWidth: true
                role: "titleMedium"
                text: card.session.displayName !== undefined ? card.session.displayName : ""
                elide: Text.ElideRight
            }

            AppText {
                Layout.fillWidth: true
                role: "bodySmall"
                text: card.session.waitingText !== undefined ? card.session.waitingText : ""
                wrapMode: Text.Wrap
            }

            AppChip {
                label: card.session.codeText !== undefined ? card.session.codeText : ""
                iconName: "lock"
            }

            AppText {
                objectName: "outgoingExpires"
                Layout.fillWidth: true
                role: "bodySmall"
                text: card.session.expiresText !== undefined ? card.session.expiresText : ""
            }
        }

        AppOutlinedButton {
            objectName: "cancelOutgoingButton"
            enabled: card.session.buttonEnabled === true
            text: card.session.buttonText !== undefined ? card.session.buttonText : ""
            onClicked: card.cancelRequested(card.session.key)
        }
    }
}
