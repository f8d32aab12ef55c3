import QtQuick
import QtQuick.Layouts
import Paxlume.Ui

// "Link from your phone": without a ticket, the button that makes one; with one, its QR code in a
// white 400 x 400 box (narrower columns give it their width, so it is never clipped), the note
// naming the desktop, "Refresh QR" and "Cancel". No countdown: the engine drops the ticket after
// 90 seconds and the panel offers a new one.
AppCard {
    id: panel

    required property AccountNotifier account

    signal createRequested()
    signal cancelRequested()

    readonly property real qrSide: Math.min(400, content.width)

    ColumnLayout {
        id: content

        width: parent.width
        spacing: 14

        AppText {
            Layout.fillWidth: true
            role: "titleLarge"
            text: AppStrings.auth.panelTitle
            wrapMode: Text.Wrap
        }

        AppText {
            Layout.fillWidth: true
            role: "bodyMedium"
            text: panel.account.hasTicket ? AppStrings.auth.ticketText : AppStrings.auth.noTicketText
            wrapMode: Text.Wrap
        }

        AppFilledButton {
            objectName: "showQrButton"
            Layout.fillWidth: true
            visible: !panel.account.hasTicket
            enabled: !panel.account.isBusy
            iconName: "qrCode"
            text: panel.account.isBusy ? AppStrings.auth.preparingQrCode : AppStrings.auth.showQrCode
            onClicked: panel.createRequested()
        }

        Rectangle {
            objectName: "qrBox"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: panel.qrSide
            Layout.preferredHeight: panel.qrSide
            visible: panel.account.hasTicket
            color: "white"
            radius: 18

            QrCodeItem {
                objectName: "qrCode"
                anchors.fill: parent
                anchors.margins: 14
                payload: panel.account.ticketPayload
                Accessible.role: Accessible.Graphic
                Accessible.name: AppStrings.auth.qrCodeName
            }
        }

        AppText {
            objectName: "waitingText"
            Layout.fillWidth: true
            visible: panel.account.hasTicket
            role: "bodySmall"
            text: AppStrings.auth.waitingForApproval.replace("%1", () => panel.account.ticketDisplayName)
            wrapMode: Text.Wrap
        }

        RowLayout {
            id: ticketButtons

            Layout.fillWidth: true
            visible: panel.account.hasTicket
            spacing: 10

            AppFilledButton {
                objectName: "refreshQrButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                enabled: !panel.account.isBusy
                iconName: "refresh"
                text: AppStrings.auth.refreshQr
                onClicked: panel.createRequested()
            }

            AppOutlinedButton {
                objectName: "cancelTicketButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                enabled: !panel.account.isBusy
                text: AppStrings.auth.cancel
                onClicked: panel.cancelRequested()
            }
        }
    }
}
