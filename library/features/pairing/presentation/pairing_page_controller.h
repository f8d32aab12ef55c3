#pragma once

// The pairing section's actions and its error toasts. While the page exists the notifier knows
// it is shown (its tick keeps the nearby list fresh), and each new last-error text of the engine
// is shown once as an error toast and then cleared (PageController::showLastError); an error
// already there when the page opens is new to it.

#include "core/presentation/controllers/page_controller.h"
#include "features/pairing/presentation/pairing_notifier.h"
#include "features/settings/presentation/settings_notifier.h"

#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace paxlume {

class PairingPageController : public PageController {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        paxlume::PairingNotifier *pairing READ pairing WRITE setPairing NOTIFY pairingChanged)
    Q_PROPERTY(
        paxlume::SettingsNotifier *settings READ settings WRITE setSettings NOTIFY settingsChanged)

public:
    explicit PairingPageController(QObject *parent = nullptr);
    ~PairingPageController() override;

    PairingNotifier *pairing() const { return _pairing; }
    void setPairing(PairingNotifier *pairing);
    SettingsNotifier *settings() const { return _settings; }
    void setSettings(SettingsNotifier *settings);

    Q_INVOKABLE void refreshDiscovery();
    Q_INVOKABLE void requestPairing(const QString &deviceId);
    Q_INVOKABLE void approve(const QString &sessionId);
    Q_INVOKABLE void decline(const QString &sessionId);
    Q_INVOKABLE void cancelOutgoing(const QString &sessionId);
    // Asks "Unpair device?"; only a confirmation unpairs.
    Q_INVOKABLE void confirmUnpairDevice(const QString &deviceId, const QString &displayName);

    void componentComplete() override;

Q_SIGNALS:
    void pairingChanged();
    void settingsChanged();

private:
    void _onStateChanged();
    void _setShown(bool shown);
    QCoro::Task<void> _confirmUnpair(QString deviceId, QString name);

    QPointer<PairingNotifier> _pairing;
    QPointer<SettingsNotifier> _settings;
    QMetaObject::Connection _stateConnection;
    bool _shown = false;
};

} // namespace paxlume
