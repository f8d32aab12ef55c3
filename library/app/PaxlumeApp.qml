import QtQuick
import QtQuick.Controls
import Paxlume.Ui

// The root view: the toasts' host around the window-wide drop zone around the navigator, whose
// first page is the home page (the dashboard once the device is onboarded, else the setup
// wizard). Text items multiply their sizes by appState.textScale; theme changes animate over
// appState.themeAnimationMs.
ToastOverlayHost {
    id: root

    required property PaxlumeAppState appState
    // The two home pages, given by the screens.
    property Component dashboardPage: null
    property Component setupWizardPage: null
    // The account page, pushed over the home page for signing in.
    property Component authPage: null

    readonly property string title: appState.title
    readonly property real textScale: appState.textScale

    function popToFirst() {
        navigator.pop(null, StackView.Immediate)
    }

    // Pushes the account page in sign-in mode; it is popped when it asks to close. Gives the
    // page, or null without one.
    function pushAuthPage(email, notice) {
        if (!authPage)
            return null
        const page = navigator.push(authPage, { initialEmail: email, notice: notice })
        page.closeRequested.connect(function() {
            if (navigator.currentItem === page)
                navigator.pop()
        })
        return page
    }

    Binding {
        target: root.appState
        property: "windowWidth"
        value: root.width
    }

    // The theme's text sizes follow the window-width text scale.
    Binding {
        target: AppTheme
        property: "textScale"
        value: root.textScale
    }

    // Files dropped anywhere on the window, on any page, are staged and offered to a device.
    AppGlobalFileDropzone {
        id: dropzone

        objectName: "dropzone"
        anchors.fill: parent

        StackView {
            id: navigator

            objectName: "navigator"
            anchors.fill: parent
            initialItem: Loader {
                objectName: "home"
                sourceComponent: root.appState.isOnboarded ? root.dashboardPage : root.setupWizardPage
            }
        }
    }

    Component.onCompleted: appState.rootItemCompleted()
}
