/*
 * Follows the sync notifier currently set and reduces its state changes to changes of the
 * connected count; clearing the history goes to the settings notifier. Both are held weakly and
 * may vanish first.
 */
#include "features/dashboard/presentation/dashboard_page_controller.h"

namespace paxlume {

DashboardPageController::DashboardPageController(QObject *parent)
    : PageController(parent)
{
}

DashboardPageController::~DashboardPageController() = default;

void DashboardPageController::setSync(SyncNotifier *sync)
{
    if (_sync == sync)
        return;
    // Otherwise the former notifier would keep triggering the comparison below.
    disconnect(_syncConnection);
    _sync = sync;
    if (_sync) {
        _syncConnection = connect(_sync, &SyncNotifier::stateChanged, this, [this] {
            // The state also changes for other reasons; only a differing count, say 2 to 3, is
            // announced.
            if (_connectedPeers != connectedPeers()) {
                _connectedPeers = connectedPeers();
                Q_EMIT connectedPeersChanged();
            }
        });
    }
    _connectedPeers = connectedPeers();
    Q_EMIT syncChanged();
    Q_EMIT connectedPeersChanged();
}

void DashboardPageController::setSettings(SettingsNotifier *settings)
{
    if (_settings == settings)
        return;
    _settings = settings;
    Q_EMIT settingsChanged();
}

int DashboardPageController::connectedPeers() const
{
    return _sync ? int(_sync->state().snapshot.connectedPeers()) : 0;
}

void DashboardPageController::clearHistory()
{
    if (_settings)
        start(_settings->clearHistory(), QStringLiteral("clear history"));
}

} // namespace paxlume
