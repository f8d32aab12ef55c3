import QtQuick
import Paxlume.Ui

// The home screen once the device is set up: the backdrop; the top bar; the pane with the page of
// the selected section; the navigation bar below the pane. A change of section
// makes the new page afresh and cross-fades it in over 220 ms while the old one fades out and is
// destroyed with its local state.
Item {
    id: page

    required property DashboardNotifier dashboard
    // The sync state (the connected devices' chip).
    required property SyncNotifier sync
    // "Clear history" in the history heading clears through it, at once, without a dialog.
    required property SettingsNotifier settings
    // The section pages, in section order (sync, history, pairing, settings).
    property list<Component> sectionPages

    readonly property int transitionMs: 220
    readonly property var navigationItems: [
        { label: AppStrings.dashboard.navigationSync, iconName: "grid" },
        { label: AppStrings.dashboard.navigationHistory, iconName: "clipboardSearch" },
        { label: AppStrings.dashboard.navigationPairing, iconName: "hub" },
        { label: AppStrings.dashboard.navigationSettings, iconName: "settings" }
    ]

    function _selectSection(index) {
        page.dashboard.selectSectionAt(index)
    }

    DashboardPageController {
        id: controller

        sync: page.sync
        settings: page.settings
    }

    AppBackdrop {
        anchors.fill: parent
    }

    Item {
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20

        DashboardTopBar {
            id: topBar

            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            selectedIndex: page.dashboard.selectedIndex
            displayName: page.dashboard.displayName
            paused: page.dashboard.paused
            connectedPeers: controller.connectedPeers
            onClearHistory: controller.clearHistory()
        }

        Item {
            id: pane

            objectName: "sectionPane"
            anchors.top: topBar.bottom
            anchors.topMargin: 12
            anchors.left: parent.left
            anchors.right: parent.right
            // The pages end where the navigation bar begins: nothing scrolls under the bar, so
            // no button hides behind it and no label shows through it.
            anchors.bottom: navigation.top
            anchors.bottomMargin: 8
            clip: true

            // The section whose page is coming in (or shown).
            property int shownIndex: -1
            property Item current: null

            function show(index, animated) {
                if (index === shownIndex)
                    return
                const leaving = current
                shownIndex = index
                current = sectionSlot.createObject(pane, {
                    sectionIndex: index,
                    pageComponent: index >= 0 && index < page.sectionPages.length
                        ? page.sectionPages[index] : null,
                    shown: !animated
                })
                if (animated)
                    current.shown = true
                if (leaving)
                    leaving.leave()
            }

            Component.onCompleted: show(page.dashboard.selectedIndex, false)

            Connections {
                target: page.dashboard

                function onStateChanged() {
                    pane.show(page.dashboard.selectedIndex, true)
                }
            }
        }

        DashboardNavigation {
            id: navigation

            objectName: "dashboardNavigation"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: 15
            anchors.rightMargin: 15
            anchors.bottomMargin: 10
            items: page.navigationItems
            selectedIndex: page.dashboard.selectedIndex
            onItemTapped: (index) => page._selectSection(index)
        }
    }

    Component {
        id: sectionSlot

        // One section's page: slides in from 2 % of its width on the right while fading in
        // (ease-out cubic); leaving runs the same backwards (ease-in cubic), then it is destroyed.
        Item {
            id: slot

            property int sectionIndex: -1
            property Component pageComponent
            property bool shown: false
            property bool leaving: false

            objectName: "sectionPage" + sectionIndex
            width: pane.width
            height: pane.height
            opacity: shown ? 1 : 0
            x: shown ? 0 : width * 0.02
            enabled: !leaving

            function leave() {
                leaving = true
                shown = false
                if (opacity === 0)
                    slot.destroy()
            }

            onOpacityChanged: {
                if (leaving && opacity === 0)
                    slot.destroy()
            }

            Behavior on opacity {
                NumberAnimation {
                    duration: page.transitionMs
                    easing.type: slot.shown ? Easing.OutCubic : Easing.InCubic
                }
            }
            Behavior on x {
                NumberAnimation {
                    duration: page.transitionMs
                    easing.type: slot.shown ? Easing.OutCubic : Easing.InCubic
                }
            }

            Loader {
                anchors.fill: parent
                sourceComponent: slot.pageComponent
            }
        }
    }
}
