import QtQuick
import Paxlume.Ui

// The dashboard as the root view shows it: the page over the provider scope's notifiers, with
// the real section pages.
DashboardPage {
    id: home

    dashboard: AppScreens.dashboard
    sync: AppScreens.sync
    settings: AppScreens.settings
    sectionPages: [syncPage, historyPage, pairingPage, settingsPage]

    Component {
        id: syncPage

        SyncPage {
            notifier: AppScreens.sync
        }
    }

    Component {
        id: historyPage

        HistoryPage {
            history: AppScreens.history
        }
    }

    Component {
        id: pairingPage

        PairingPage {
            pairing: AppScreens.pairing
            settings: AppScreens.settings
        }
    }

    Component {
        id: settingsPage

        SettingsPage {
            settings: AppScreens.settings
            account: AppScreens.account
            pairing: AppScreens.pairing
        }
    }
}
