import QtQuick
import QtQuick.Layouts
import Paxlume.Ui

// The settings section: the account card, the runtime settings and, behind the developer
// switch, the reset of this installation. Every switch shows the published value; a click asks
// the state holder, and the switch moves when the engine publishes.
Item {
    id: page

    required property SettingsNotifier settings
    required property AccountNotifier account
    required property PairingNotifier pairing

    readonly property var texts: AppStrings.settings
    // From this width on the cards stand in one column that does not scroll.
    readonly property bool wide: width >= 760

    objectName: "settingsPage"

    SettingsPageController {
        id: controller

        settings: page.settings
        account: page.account
        pairing: page.pairing
    }

    Flickable {
        id: scroller

        objectName: "settingsScroller"
        anchors.fill: parent
        anchors.rightMargin: page.wide ? 12 : 0
        clip: true
        interactive: !page.wide
        boundsBehavior: Flickable.StopAtBounds
        contentWidth: width
        // Under the floating navigation bar the list ends with free space.
        contentHeight: cards.implicitHeight + (page.wide ? 0 : 100)

        ColumnLayout {
            id: cards

            width: scroller.width
            spacing: 12

            AppCard {
                Layout.fillWidth: true
                padding: 12

                SettingsAccountStatusCard {
                    objectName: "accountCard"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    signedIn: page.account.isSignedIn
                    email: page.account.accountEmail
                    working: controller.accountWorking
                    actionLabel: page.account.isSignedIn ? page.texts.unlinkDesktop
                        : page.texts.linkFromAndroid
                    onActionClicked: controller.runAccountAction()
                }
            }

            AppCard {
                objectName: "runtimeCard"
                Layout.fillWidth: true

                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 18

                    SettingsPanelHeader {
                        Layout.fillWidth: true
                        title: page.texts.runtimeTitle
                        subtitle: page.texts.runtimeSubtitle
                    }

                    SettingsSettingActionRow {
                        objectName: "deviceNameRow"
                        Layout.fillWidth: true
                        title: page.texts.deviceNameTitle
                        description: page.texts.deviceNameDescription
                        caption: page.texts.deviceNameCaption
                        value: page.settings.deviceName
                        primaryLabel: page.texts.rename
                        onPrimaryClicked: controller.openRenameSheet()
                    }

                    SettingsSettingSwitchRow {
                        objectName: "pauseRow"
                        Layout.fillWidth: true
                        title: page.texts.pauseTitle
                        description: page.texts.pauseDescription
                        value: page.settings.paused
                        onToggleRequested: requested => controller.updatePause(requested)
                    }

                    SettingsSettingSwitchRow {
                        id: autoApproveRow

                        // The preference key of the setting (sync_settings.h).
                        readonly property string key: "auto_approve_downloads"

                        objectName: "autoApproveRow"
                        Layout.fillWidth: true
                        title: page.texts.autoApproveTitle
                        description: page.texts.autoApproveDescription
                        value: page.settings.flags[autoApproveRow.key]
                        onToggleRequested: requested =>
                            controller.setFlag(autoApproveRow.key, requested)
                    }

                    SettingsSettingSwitchRow {
                        objectName: "developerOptionsRow"
                        Layout.fillWidth: true
                        title: page.texts.developerOptionsTitle
                        description: page.texts.developerOptionsDescription
                        value: controller.showDeveloperOptions
                        onToggleRequested: requested => controller.showDeveloperOptions = requested
                    }

                    SettingsSettingSwitchRow {
                        objectName: "startAtLoginRow"
                        Layout.fillWidth: true
                        title: page.texts.startAtLoginTitle
                        description: page.texts.startAtLoginDescription
                        value: page.settings.startAtLogin
                        onToggleRequested: requested => controller.updateStartAtLogin(requested)
                    }

                    SettingsSettingActionRow {
                        objectName: "folderRow"
                        Layout.fillWidth: true
                        title: page.texts.folderTitle
                        description: page.texts.folderDescription
                        value: controller.folderText
                        primaryLabel: page.texts.chooseFolder
                        secondaryLabel: controller.hasChosenFolder ? page.texts.useDownloads : ""
                        onPrimaryClicked: controller.chooseFolder()
                        onSecondaryClicked: controller.useDownloads()
                    }
                }
            }

            AppCard {
                objectName: "developerCard"
                Layout.fillWidth: true
                visible: controller.showDeveloperOptions

                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 18

                    SettingsPanelHeader {
                        Layout.fillWidth: true
                        title: page.texts.developerTitle
                        subtitle: page.texts.developerSubtitle
                    }

                    SettingsSettingActionRow {
                        objectName: "clearDataRow"
                        Layout.fillWidth: true
                        destructive: true
                        title: page.texts.clearTitle
                        description: page.texts.clearDescription
                        caption: page.texts.clearCaption
                        value: page.texts.clearValue
                        primaryLabel: page.texts.clearButton
                        onPrimaryClicked: controller.clearThisDevice()
                    }
                }
            }
        }
    }
}
