import QtQuick
import QtQuick.Layouts
import Paxlume.Ui

// A setting changed by buttons: its title and description, a box with the current value (an
// optional small caption above it), a filled primary button and, when it has a label, an
// outlined secondary one beside it. A destructive row has a reddish tint, a red caption and a
// red primary button with white text.
Rectangle {
    id: row

    property string title
    property string description
    property string caption
    property string value
    property string primaryLabel
    property string secondaryLabel
    property bool destructive: false

    signal primaryClicked()
    signal secondaryClicked()

    implicitHeight: column.implicitHeight + 2 * inset
    implicitWidth: column.implicitWidth + 2 * inset
    readonly property real inset: destructive ? 16 : 0
    radius: 20
    color: destructive ? Qt.rgba(AppTheme.error.r, AppTheme.error.g, AppTheme.error.b, 0.06)
        : "transparent"
    border.color: destructive ? Qt.rgba(AppTheme.error.r, AppTheme.error.g, AppTheme.error.b, 0.22)
        : "transparent"
    border.width: destructive ? 1 : 0

    ColumnLayout {
        id: column

        anchors.fill: parent
        anchors.margins: row.inset
        spacing: 12

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4

            AppText {
                Layout.fillWidth: true
                role: "titleMedium"
                text: row.title
                wrapMode: Text.Wrap
            }

            AppText {
                Layout.fillWidth: true
                role: "bodySmall"
                text: row.description
                wrapMode: Text.Wrap
            }
        }

        Rectangle {
            objectName: "valueBox"
            Layout.fillWidth: true
            implicitHeight: valueColumn.implicitHeight + 24
            radius: 16
            color: row.destructive ? AppTheme.surface : AppTheme.background
            border.color: AppTheme.cardBorder
            border.width: 1

            ColumnLayout {
                id: valueColumn

                anchors.fill: parent
                anchors.margins: 12
                spacing: 2

                AppText {
                    objectName: "caption"
                    Layout.fillWidth: true
                    visible: row.caption !== ""
                    role: "labelSmall"
                    text: row.caption
                    color: row.destructive ? AppTheme.error : AppTheme.textSecondary
                    wrapMode: Text.Wrap
                }

                AppText {
                    objectName: "value"
                    Layout.fillWidth: true
                    role: "bodyLarge"
                    text: row.value
                    wrapMode: Text.Wrap
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            AppFilledButton {
                objectName: "primaryButton"
                Layout.fillWidth: true
                text: row.primaryLabel
                destructive: row.destructive
                onClicked: row.primaryClicked()
            }

            AppOutlinedButton {
                objectName: "secondaryButton"
                Layout.fillWidth: true
                visible: row.secondaryLabel !== ""
                text: row.secondaryLabel
                onClicked: row.secondaryClicked()
            }
        }
    }
}
