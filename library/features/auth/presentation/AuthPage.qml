import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Paxlume.Ui

// The account link page, pushed over the dashboard: whether this desktop is linked, the QR ticket
// a signed-in phone scans (created, refreshed and cancelled here), and unlinking. It closes itself
// once a pending ticket gives way to a linked account; closeRequested(result) asks whoever pushed
// it to close it (true after a link or a verified sign-in, false by the back button). While an
// action runs every button is disabled.
Item {
    id: page

    required property AccountNotifier account
    required property PairingNotifier pairing
    // Shown in a box, and as a toast after the first frame unless already signed in.
    property string notice
    // Held, not shown.
    property string initialEmail

    signal closeRequested(bool result)

    AuthPageController {
        id: controller

        account: page.account
        pairing: page.pairing
        notice: page.notice
        onCloseRequested: (result) => page.closeRequested(result)
    }

    // The notice waits for the first frame.
    Connections {
        id: firstFrame

        target: page.Window.window
        function onFrameSwapped() {
            firstFrame.enabled = false
            controller.firstFrameShown()
        }
    }

    AppBackdrop { }

    AppResponsiveScroller {
        id: scroller

        anchors.fill: parent
        spacing: 18

        AppIconButton {
            objectName: "backButton"
            Layout.leftMargin: 12
            Layout.topMargin: 12
            enabled: !page.account.isBusy
            iconName: "back"
            label: AppStrings.auth.back
            onClicked: controller.back()
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            spacing: 8

            AppText {
                objectName: "heading"
                Layout.fillWidth: true
                role: "headlineLarge"
                text: page.account.isSignedIn ? AppStrings.auth.linkedTitle : AppStrings.auth.linkTitle
                wrapMode: Text.Wrap
            }

            AppText {
                Layout.fillWidth: true
                role: "bodyMedium"
                text: page.account.isSignedIn ? AppStrings.auth.linkedSubtitle : AppStrings.auth.linkSubtitle
                wrapMode: Text.Wrap
            }
        }

        Rectangle {
            objectName: "noticeBox"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            visible: page.notice.trim() !== ""
            implicitHeight: noticeRow.implicitHeight + 28
            radius: 20
            color: AppTheme.surface
            border.color: AppTheme.divider
            border.width: 1

            RowLayout {
                id: noticeRow

                anchors.fill: parent
                anchors.margins: 14
                spacing: 12

                AppIcon {
                    Layout.alignment: Qt.AlignTop
                    name: "mail"
                    size: 20
                }

                AppText {
                    Layout.fillWidth: true
                    role: "bodyMedium"
                    text: page.notice
                    wrapMode: Text.Wrap
                }
            }
        }

        AppCard {
            objectName: "accountCard"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            visible: page.account.isSignedIn

            ColumnLayout {
                width: parent.width
                spacing: 14

                AppText {
                    objectName: "accountEmail"
                    Layout.fillWidth: true
                    role: "titleMedium"
                    text: page.account.accountEmail !== "" ? page.account.accountEmail : AppStrings.auth.linkedAccount
                    elide: Text.ElideRight
                }

                AppOutlinedButton {
                    objectName: "unlinkButton"
                    Layout.fillWidth: true
                    enabled: !page.account.isBusy
                    text: AppStrings.auth.unlinkDesktop
                    onClicked: controller.unlink()
                }
            }
        }

        AccountLinkPanel {
            objectName: "linkPanel"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            visible: !page.account.isSignedIn
            account: page.account
            onCreateRequested: controller.createTicket()
            onCancelRequested: controller.cancelTicket()
        }

        Item {
            Layout.fillHeight: true
        }

        AppText {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.bottomMargin: 24
            role: "bodySmall"
            text: AppStrings.auth.footer
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
    }
}
