import QtQuick
import QtQuick.Layouts
import Paxlume.Ui

// One staged bundle (a row of the notifier's draft bundles): icon, title, the second line
// when there is one, origin and size; then "Choose device" and "Remove" / "Remove all".
Rectangle {
    id: card

    required property var row

    signal chooseDeviceRequested(var draftIds)
    signal removeRequested(var draftIds)

    implicitHeight: content.implicitHeight + 28
    radius: 22
    color: AppTheme.background

    ColumnLayout {
        id: content

        anchors.fill: parent
        anchors.margins: 14
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            Rectangle {
                Layout.preferredWidth: 42
                Layout.preferredHeight: 42
                Layout.alignment: Qt.AlignTop
                radius: 14
                color: AppTheme.surface

                AppIcon {
                    anchors.centerIn: parent
                    name: card.row.isBatch ? "folderOpen" : "file"
                    size: 20
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                AppText {
                    objectName: "draftTitle"
                    Layout.fillWidth: true
                    role: "titleMedium"
                    text: card.row.title
                    elide: Text.ElideMiddle
                }
                AppText {
                    Layout.fillWidth: true
                    visible: card.row.secondLine !== ""
                    role: "bodySmall"
                    text: card.row.secondLine
                    elide: Text.ElideMiddle
                }
                AppText {
                    objectName: "draftDetail"
                    Layout.fillWidth: true
                    role: "bodySmall"
                    text: card.row.detailLine
                    wrapMode: Text.Wrap
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 15
            spacing: 8

            AppFilledButton {
                objectName: "chooseDeviceButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: AppStrings.sync.chooseDevice
                onClicked: card.chooseDeviceRequested(card.row.draftIds)
            }
            AppOutlinedButton {
                objectName: "removeButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                iconName: "delete"
                text: card.row.removeLabel
                onClicked: card.removeRequested(card.row.draftIds)
            }
        }
    }
}
