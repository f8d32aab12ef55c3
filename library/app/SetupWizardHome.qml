import QtQuick
import Paxlume.Ui

// The setup wizard as the root view shows it before the device is set up.
SetupWizardPage {
    onboarding: AppScreens.onboarding
}
