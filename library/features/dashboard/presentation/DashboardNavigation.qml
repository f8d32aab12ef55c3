import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Paxlume.Ui

// The floating navigation bar: a pill holding one item per section, of equal width; the selected
// item on the accent gradient in white, the others in the muted grey. Only the pill takes input.
Item {
    id: bar

    // The items in section order: { label, iconName }.
    required property var items
    required property int selectedIndex

    // An item was tapped (also the selected one).
    signal itemTapped(int index)

    readonly property int animationMs: 220

    implicitHeight: pill.implicitHeight

    Accessible.role: Accessible.PageTabList
    Accessible.name: AppStrings.dashboard.navigationLabel

    RectangularGlow {
        visible: AppTheme.effectsEnabled
        anchors.fill: pill
        anchors.topMargin: 10
        anchors.bottomMargin: -6
        glowRadius: 14
        spread: 0
        cornerRadius: pill.radius + glowRadius
        color: "#14000000"
    }

    Rectangle {
        id: pill

        anchors.fill: parent
        implicitHeight: row.implicitHeight + 16
        radius: 45
        color: Qt.rgba(1, 1, 1, 0.94)
        border.color: AppTheme.cardBorder
        border.width: 1

        RowLayout {
            id: row

            anchors.fill: parent
            anchors.margins: 8
            spacing: 0

            Repeater {
                model: bar.items

                delegate: DashboardNavigationItem {
                    required property var modelData
                    required property int index

                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    objectName: "navigationItem" + index
                    label: modelData.label
                    iconName: modelData.iconName
                    selected: index === bar.selectedIndex
                    animationMs: bar.animationMs
                    onClicked: bar.itemTapped(index)
                }
            }
        }
    }
}
