import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Paxlume.Ui

// The wizard's second page: what the application does, then "Back" and "Finish setup". Both are
// always enabled; finishing shows no progress.
Flickable {
    id: panel

    signal backRequested()
    signal finishRequested()

    contentWidth: width
    contentHeight: column.implicitHeight + 40
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    ColumnLayout {
        id: column

        x: 20
        y: 20
        width: panel.width - 40
        spacing: 18

        AppChip {
            label: AppStrings.onboarding.stepTwo
            iconName: "info"
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8

            AppText {
                Layout.fillWidth: true
                role: "headlineMedium"
                text: AppStrings.onboarding.tourHeading
                wrapMode: Text.Wrap
            }

            AppText {
                Layout.fillWidth: true
                role: "bodyMedium"
                text: AppStrings.onboarding.tourSubtitle
                wrapMode: Text.Wrap
            }
        }

        Repeater {
            model: [
                { icon: "copy", title: AppStrings.onboarding.sendTitle, text: AppStrings.onboarding.sendText },
                { icon: "clipboard", title: AppStrings.onboarding.pasteTitle, text: AppStrings.onboarding.pasteText },
                { icon: "shield", title: AppStrings.onboarding.backgroundTitle, text: AppStrings.onboarding.backgroundText }
            ]

            delegate: AppCard {
                required property var modelData

                Layout.fillWidth: true

                RowLayout {
                    width: parent.width
                    spacing: 14

                    Rectangle {
                        Layout.alignment: Qt.AlignTop
                        Layout.preferredWidth: 42
                        Layout.preferredHeight: 42
                        radius: 14
                        color: AppTheme.background

                        AppIcon {
                            anchors.centerIn: parent
                            name: modelData.icon
                            size: 20
                        }
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4

                        AppText {
                            Layout.fillWidth: true
                            role: "titleMedium"
                            text: modelData.title
                            wrapMode: Text.Wrap
                        }

                        AppText {
                            Layout.fillWidth: true
                            role: "bodyMedium"
                            text: modelData.text
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
        }

        RowLayout {
            id: buttons

            Layout.fillWidth: true
            spacing: 10

            // One third and two thirds of the line.
            AppOutlinedButton {
                objectName: "backButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: AppStrings.onboarding.back
                onClicked: panel.backRequested()
            }

            AppFilledButton {
                objectName: "finishButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 2
                text: AppStrings.onboarding.finishSetup
                onClicked: panel.finishRequested()
            }
        }
    }
}
