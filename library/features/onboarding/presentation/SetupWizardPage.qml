import QtQuick
import QtQuick.Controls.Basic
import Paxlume.Ui

// The setup wizard: the home screen until this device is onboarded. Two pages, one at a time,
// changed only by their buttons with an animated slide: naming the device, then a short tour and
// "Finish setup". The typed name and the current page live as long as this page does.
Rectangle {
    id: page

    required property OnboardingNotifier onboarding
    // The name as typed, handed to the engine unchanged (it trims).
    readonly property string deviceName: setupPanel.deviceName
    readonly property int currentPage: pages.currentIndex

    color: AppTheme.surface

    SwipeView {
        id: pages

        anchors.fill: parent
        interactive: false
        clip: true
        focusPolicy: Qt.NoFocus
        Accessible.name: currentIndex === 0 ? AppStrings.onboarding.stepOne : AppStrings.onboarding.stepTwo

        OnboardingSetupPanel {
            id: setupPanel

            objectName: "setupPanel"

            onContinueRequested: pages.currentIndex = 1
        }

        OnboardingTourPanel {
            objectName: "tourPanel"
            onBackRequested: pages.currentIndex = 0
            onFinishRequested: page.onboarding.finishSetup(setupPanel.deviceName)
        }
    }
}
