import QtQuick
import Paxlume.Ui

// The dashboard as the root view shows it: the page over the provider scope's notifiers, with
// the real section pages.
DashboardPage {
    dashboard: AppScreens.dashboard
}
