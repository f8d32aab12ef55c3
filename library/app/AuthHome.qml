import QtQuick
import Paxlume.Ui

// The account page as the root view pushes it (sign-in after a verification link, or from the
// settings).
AuthPage {
    account: AppScreens.account
    pairing: AppScreens.pairing
}
