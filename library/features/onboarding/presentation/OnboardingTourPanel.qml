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
                { icon: "copy", path: "", title: AppStrings.onboarding.sendTitle, text: AppStrings.onboarding.sendText },
                { icon: "clipboard", path: "", title: AppStrings.onboarding.pasteTitle, text: AppStrings.onboarding.pasteText },
                { icon: "", path: "M17.9 17.9A10 10 0 0 1 12 20c-7 0-11-8-11-8a18.5 18.5 0 0 1 5.1-5.9M9.9 4.2A9 9 0 0 1 12 4c7 0 11 8 11 8a18.5 18.5 0 0 1-2.2 3.2m-6.7-1.1a3 3 0 1 1-4.2-4.2M1 1l22 22", title: AppStrings.onboarding.backgroundTitle, text: AppStrings.onboarding.backgroundText }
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
                            path: modelData.path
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
