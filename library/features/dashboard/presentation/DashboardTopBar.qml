import QtQuick
import QtQuick.Layouts
import Paxlume.Ui

// The dashboard's top bar: the heading of the selected section (on history with "Clear
// history" at the row's end), then the chips: this device, the connected devices and whether
// sync runs. Everything here changes at once; only the section pane animates.
ColumnLayout {
    id: bar

    // The section shown (its navigation index).
    required property int selectedIndex
    required property string displayName
    required property bool paused
    required property int connectedPeers

    // "Clear history" was pressed.
    signal clearHistory()

    readonly property var headings: [
        { title: AppStrings.dashboard.syncTitle, subtitle: AppStrings.dashboard.syncSubtitle },
        { title: AppStrings.dashboard.historyTitle, subtitle: AppStrings.dashboard.historySubtitle },
        { title: AppStrings.dashboard.pairingTitle, subtitle: AppStrings.dashboard.pairingSubtitle },
        { title: AppStrings.dashboard.settingsTitle, subtitle: AppStrings.dashboard.settingsSubtitle }
    ]
    readonly property var heading: headings[Math.max(0, Math.min(3, selectedIndex))]
    readonly property bool onHistory: selectedIndex === 1

    spacing: 0

    Item { Layout.preferredHeight: 16 }

    RowLayout {
        Layout.fillWidth: true
        spacing: 12

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 8

            AppText {
                objectName: "dashboardTitle"
                Layout.fillWidth: true
                role: "headlineMedium"
                text: bar.heading.title
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.Heading
            }

            AppText {
                objectName: "dashboardSubtitle"
                Layout.fillWidth: true
                role: "bodyMedium"
                text: bar.heading.subtitle
                wrapMode: Text.WordWrap
            }
        }

        AppOutlinedButton {
            objectName: "clearHistoryButton"
            Layout.alignment: Qt.AlignTop
            visible: bar.onHistory
            text: AppStrings.dashboard.clearHistory
            onClicked: bar.clearHistory()
        }
    }

    Item { Layout.preferredHeight: 16 }

    Flow {
        Layout.fillWidth: true
        spacing: 8

        AppChip {
            objectName: "deviceChip"
            iconName: "desktop"
            label: bar.displayName
        }

        AppChip {
            objectName: "connectedChip"
            iconName: "link"
            label: String(AppStrings.dashboard.connected).replace("%1", bar.connectedPeers)
        }

        AppChip {
            objectName: "syncStatusChip"
            iconName: bar.paused ? "pause" : "bolt"
            label: bar.paused ? AppStrings.dashboard.paused : AppStrings.dashboard.live
            // Dark red on pale red while paused, dark green on pale green while live.
            backgroundColor: bar.paused ? "#FBE4E0" : "#DDF3E4"
            foregroundColor: bar.paused ? "#8E2A1A" : "#1E6B3A"
        }
    }
}
