import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Paxlume.Ui

// The wizard's first page: the device's name, with a preview of how other devices will see it.
Flickable {
    id: panel

    readonly property string deviceName: nameField.text
    readonly property string previewName: nameField.text.trim() !== "" ? nameField.text.trim()
                                                                        : AppStrings.onboarding.thisDesktop

    signal continueRequested()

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

        RowLayout {
            Layout.fillWidth: true

            AppChip {
                label: AppStrings.onboarding.stepOne
                iconName: "info"
            }

            // Takes the rest of the line and ends at its right edge, whatever the measured
            // width of the text.
            AppText {
                objectName: "takesAMinute"
                Layout.fillWidth: true
                role: "bodySmall"
                horizontalAlignment: Text.AlignRight
                elide: Text.ElideRight
                text: AppStrings.onboarding.takesAMinute
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8

            AppText {
                Layout.fillWidth: true
                role: "headlineMedium"
                text: AppStrings.onboarding.nameHeading
                wrapMode: Text.Wrap
            }

            AppText {
                Layout.fillWidth: true
                role: "bodyMedium"
                text: AppStrings.onboarding.nameSubtitle
                wrapMode: Text.Wrap
            }
        }

        AppCard {
            objectName: "previewCard"
            Layout.fillWidth: true

            RowLayout {
                width: parent.width
                spacing: 14

                Rectangle {
                    Layout.preferredWidth: 48
                    Layout.preferredHeight: 48
                    radius: 16
                    color: AppTheme.background

                    AppIcon {
                        anchors.centerIn: parent
                        name: "laptop"
                        size: 24
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2

                    AppText {
                        role: "bodySmall"
                        text: AppStrings.onboarding.pairingPreview
                    }

                    AppText {
                        objectName: "previewName"
                        Layout.fillWidth: true
                        role: "headlineMedium"
                        text: panel.previewName
                        elide: Text.ElideRight
                    }
                }

                Rectangle {
                    implicitWidth: visibleLabel.implicitWidth + 20
                    implicitHeight: visibleLabel.implicitHeight + 8
                    radius: height / 2
                    color: "#DDF3E4"

                    AppText {
                        id: visibleLabel

                        anchors.centerIn: parent
                        role: "labelSmall"
                        color: "#1E7B43"
                        text: AppStrings.onboarding.visible
                    }
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6

            AppTextField {
                id: nameField

                objectName: "deviceNameField"
                Layout.fillWidth: true
                label: AppStrings.onboarding.deviceName
                placeholderText: AppStrings.onboarding.deviceNamePlaceholder
                // Submitting only ends the edit.
                onAccepted: nameField.focus = false
            }

            AppText {
                Layout.fillWidth: true
                role: "bodySmall"
                text: AppStrings.onboarding.deviceNameNote
                wrapMode: Text.Wrap
            }
        }

        AppCard {
            Layout.fillWidth: true
            fillColor: AppTheme.background

            RowLayout {
                width: parent.width
                spacing: 12

                AppIcon {
                    Layout.alignment: Qt.AlignTop
                    // A light bulb.
                    path: "M9 18h6M10 22h4M12 2a7 7 0 0 0-4 12.7V17h8v-2.3A7 7 0 0 0 12 2z"
                    size: 20
                }

                AppText {
                    Layout.fillWidth: true
                    role: "bodyMedium"
                    text: AppStrings.onboarding.desktopHint
                    wrapMode: Text.Wrap
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: nextRow.implicitHeight + 28
            radius: 20
            color: "transparent"
            border.color: AppTheme.divider
            border.width: 1

            RowLayout {
                id: nextRow

                anchors.fill: parent
                anchors.margins: 14
                spacing: 12

                AppIcon {
                    Layout.alignment: Qt.AlignTop
                    name: "link"
                    size: 20
                }

                AppText {
                    Layout.fillWidth: true
                    role: "bodyMedium"
                    text: AppStrings.onboarding.nextHint
                    wrapMode: Text.Wrap
                }
            }
        }

        AppFilledButton {
            objectName: "continueButton"
            Layout.fillWidth: true
            text: AppStrings.onboarding.continueLabel
            onClicked: panel.continueRequested()
        }
    }
}
