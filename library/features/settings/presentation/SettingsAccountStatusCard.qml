import QtQuick
import QtQuick.Layouts
import Paxlume.Ui

// Whether this desktop is linked to the user's account: a badge, the title, the account's
// address (or the not-linked line), a note, and one full-width button that reads "Working..."
// and is disabled while an account action runs.
AppCard {
    id: card

    property bool signedIn: false
    property string email
    property bool working: false
    property string actionLabel

    signal actionClicked()

    readonly property var texts: AppStrings.settings

    fillColor: "#EEEAE3"
    radius: 22
    padding: 18

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 10

        SettingsCardBadge {
            objectName: "badge"
            label: card.signedIn ? card.texts.badgeLinked : card.texts.badgeNotLinked
            iconName: card.signedIn ? "laptop" : "phone"
        }

        AppText {
            Layout.topMargin: 4
            Layout.fillWidth: true
            role: "titleLarge"
            text: card.texts.accountTitle
        }

        AppText {
            objectName: "accountLine"
            Layout.fillWidth: true
            role: "bodyLarge"
            text: card.signedIn && card.email !== "" ? card.email : card.texts.notLinkedLine
            wrapMode: Text.Wrap
        }

        AppText {
            objectName: "accountNote"
            Layout.fillWidth: true
            role: "bodySmall"
            text: card.signedIn ? card.texts.linkedNote : card.texts.notLinkedNote
            wrapMode: Text.Wrap
        }

        AppFilledButton {
            objectName: "accountButton"
            Layout.topMargin: 6
            Layout.fillWidth: true
            text: card.working ? card.texts.working : card.actionLabel
            enabled: !card.working
            onClicked: card.actionClicked()
        }
    }
}
