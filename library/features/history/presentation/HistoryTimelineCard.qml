import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Paxlume.Ui

// One card of the timeline, shown from a timeline row (history_rows.h): the kind and status
// chips with the time, the icon tile with title and subtitle, the body (4 lines at most), the
// progress box while bytes move, the phase box, and the card's buttons.
AppCard {
    id: card

    // A timeline row (history_rows.h).
    required property var row

    signal actionRequested(string action)

    padding: 16

    component Box: Rectangle {
        id: box

        property string title
        property string mark
        property string trailing
        property real fraction: -1
        property string line

        implicitHeight: boxColumn.implicitHeight + 24
        radius: 18
        color: AppTheme.background

        ColumnLayout {
            id: boxColumn

            anchors.fill: parent
            anchors.margins: 12
            spacing: 8

            RowLayout {
                Layout.fillWidth: true
                spacing: 8

                AppIcon {
                    name: box.mark
                    size: 18
                }

                AppText {
                    Layout.fillWidth: true
                    role: "labelLarge"
                    text: box.title
                    elide: Text.ElideRight
                }

                AppText {
                    visible: box.trailing !== ""
                    role: "labelLarge"
                    text: box.trailing
                }
            }

            ProgressBar {
                Layout.fillWidth: true
                from: 0
                to: 1
                value: Math.max(0, box.fraction)
                indeterminate: box.fraction < 0
                Accessible.name: box.trailing !== "" ? box.title + " " + box.trailing : box.title
            }

            AppText {
                Layout.fillWidth: true
                role: "bodySmall"
                text: box.line
                wrapMode: Text.Wrap
            }
        }
    }

    ColumnLayout {
        width: card.availableWidth
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            AppChip {
                label: card.row.kindLabel ?? ""
                backgroundColor: card.row.kindBackground ?? "transparent"
            }

            AppChip {
                objectName: "statusChip"
                label: card.row.statusText ?? ""
                backgroundColor: card.row.statusBackground ?? "transparent"
                foregroundColor: card.row.statusForeground ?? AppTheme.textPrimary
            }

            Item {
                Layout.fillWidth: true
            }

            AppText {
                role: "bodySmall"
                text: card.row.timeText ?? ""
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            Rectangle {
                implicitWidth: 44
                implicitHeight: 44
                radius: 14
                color: card.row.iconBackground ?? "transparent"

                AppIcon {
                    anchors.centerIn: parent
                    name: card.row.icon ?? ""
                    color: card.row.iconForeground ?? AppTheme.textPrimary
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                AppText {
                    Layout.fillWidth: true
                    role: "titleMedium"
                    text: card.row.title ?? ""
                    elide: Text.ElideRight
                }

                AppText {
                    Layout.fillWidth: true
                    role: "bodySmall"
                    text: card.row.subtitle ?? ""
                    wrapMode: Text.Wrap
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            visible: (card.row.body ?? "") !== ""
            implicitHeight: bodyText.implicitHeight + 24
            radius: 18
            color: AppTheme.background

            AppText {
                id: bodyText

                objectName: "bodyText"
                anchors.fill: parent
                anchors.margins: 12
                role: "bodyMedium"
                color: AppTheme.textPrimary
                text: card.row.body ?? ""
                wrapMode: Text.Wrap
                maximumLineCount: 4
                elide: Text.ElideRight
            }
        }

        Box {
            objectName: "progressBox"
            Layout.fillWidth: true
            visible: card.row.hasProgress ?? false
            title: card.row.progressTitle ?? ""
            mark: card.row.progressIcon ?? ""
            trailing: card.row.progressTrailing ?? ""
            fraction: card.row.progressFraction ?? -1
            line: card.row.progressLine ?? ""
        }

        Box {
            objectName: "phaseBox"
            Layout.fillWidth: true
            visible: card.row.hasPhase ?? false
            title: card.row.phaseTitle ?? ""
            mark: card.row.phaseIcon ?? ""
            line: card.row.phaseLine ?? ""
        }

        RowLayout {
            Layout.fillWidth: true
            visible: buttons.count > 0
            spacing: 10

            Repeater {
                id: buttons

                // An equal list (a progress update) keeps the buttons and the focus on one.
                model: card.row.buttons ?? []

                HistoryActionButton {
                    required property var modelData

                    objectName: "action-" + modelData.action
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: modelData.label
                    iconName: modelData.icon
                    filled: modelData.filled
                    run: () => card.actionRequested(modelData.action)
                }
            }
        }
    }
}
