#pragma once

// The dashboard page's C++ half: the connected-device count of the sync state for the top bar's
// chip, and "Clear history", which clears at once through the settings notifier.

#include "core/presentation/controllers/page_controller.h"
#include "features/settings/presentation/settings_notifier.h"
#include "features/sync/presentation/sync_notifier.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace paxlume {

class DashboardPageController : public PageController {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(paxlume::SyncNotifier *sync READ sync WRITE setSync NOTIFY syncChanged)
    Q_PROPERTY(
        paxlume::SettingsNotifier *settings READ settings WRITE setSettings NOTIFY settingsChanged)
    Q_PROPERTY(int connectedPeers READ connectedPeers NOTIFY connectedPeersChanged)

public:
    explicit DashboardPageController(QObject *parent = nullptr);
    ~DashboardPageController() override;

    SyncNotifier *sync() const { return _sync; }
    void setSync(SyncNotifier *sync);
    SettingsNotifier *settings() const { return _settings; }
    void setSettings(SettingsNotifier *settings);

    // `connectedPeers` of the sync state; 0 without one.
    int connectedPeers() const;

    // Clears the clipboard history and the transfer history at once, without asking.
    Q_INVOKABLE void clearHistory();

Q_SIGNALS:
    void syncChanged();
    void settingsChanged();
    void connectedPeersChanged();

private:
    QPointer<SyncNotifier> _sync;
    QPointer<SettingsNotifier> _settings;
    QMetaObject::Connection _syncConnection;
    int _connectedPeers = 0;
};

} // namespace paxlume
