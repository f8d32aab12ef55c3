/*
 * Connects one pairing page to the pairing and settings notifiers. It counts the page as shown on
 * the pairing notifier, passes on that notifier's last error whenever its state changes, and turns
 * the ids the view gives back into records for the session actions. An id whose row has gone in
 * the meantime does nothing. Both notifiers are held as QPointer, so each use has to expect null.
 */
#include "features/pairing/presentation/pairing_page_controller.h"

#include "core/async/spawn.h"
#include "core/presentation/navigation/screen_navigator.h"
#include "features/pairing/presentation/pairing_texts.h"

namespace paxlume {

PairingPageController::PairingPageController(QObject *parent)
    : PageController(parent)
{
}

// Gives back the page's count so that the notifier's tick can stop; if the notifier died first,
// the null QPointer makes this a no-op.
PairingPageController::~PairingPageController()
{
    QObject::disconnect(_stateConnection);
    _setShown(false);
}

void PairingPageController::setPairing(PairingNotifier *pairing)
{
    if (pairing == _pairing)
        return;
    QObject::disconnect(_stateConnection);
    // The count moves from the old notifier to the new one. It has to be given back before
    // _pairing changes, as _setShown() reaches the notifier through that pointer. Before
    // componentComplete() the flag is false, so nothing is counted on either.
    const bool shown = _shown;
    _setShown(false);
    _pairing = pairing;
    if (_pairing) {
        _stateConnection = connect(_pairing, &PairingNotifier::stateChanged, this,
            &PairingPageController::_onStateChanged);
        // An error already there when the page opens is new to it.
        _onStateChanged();
    }
    _setShown(shown);
    Q_EMIT pairingChanged();
}

void PairingPageController::setSettings(SettingsNotifier *settings)
{
    if (settings == _settings)
        return;
    _settings = settings;
    Q_EMIT settingsChanged();
}

void PairingPageController::componentComplete()
{
    PageController::componentComplete();
    _setShown(true);
}

// Counted once per page on its notifier; the notifier sums the pages that are on screen.
void PairingPageController::_setShown(bool shown)
{
    if (shown == _shown)
        return;
    // Recorded even without a notifier: when setPairing() brings one later, it finds the flag true
    // and counts the page there.
    _shown = shown;
    if (!_pairing)
        return;
    if (shown)
        _pairing->pageAppeared();
    else
        _pairing->pageDisappeared();
}

void PairingPageController::_onStateChanged()
{
    if (!_pairing)
        return;
    // The callback captures its own weak pointer rather than this, so it can run after the page or
    // the notifier has gone.
    const QPointer<PairingNotifier> pairing = _pairing;
    showLastError(pairing->state().lastError, [pairing] {
        if (pairing)
            pairing->clearError();
    });
}

void PairingPageController::refreshDiscovery()
{
    if (_pairing)
        start(_pairing->refreshDiscovery(), QStringLiteral("refresh discovery"));
}

void PairingPageController::requestPairing(const QString &deviceId)
{
    if (!_pairing)
        return;
    // The lookup returns a copy, so the action keeps its record even if the row disappears while
    // it runs.
    if (auto peer = _pairing->visiblePeer(deviceId))
        start(detail::discardValue(_pairing->requestPairing(*peer)),
            QStringLiteral("request pairing"));
}

void PairingPageController::approve(const QString &sessionId)
{
    if (!_pairing)
        return;
    if (auto session = _pairing->incomingSession(sessionId)) {
        start(detail::discardValue(_pairing->acceptIncomingSession(*session)),
            QStringLiteral("accept pairing"));
    }
}

void PairingPageController::decline(const QString &sessionId)
{
    if (!_pairing)
        return;
    if (auto session = _pairing->incomingSession(sessionId))
        start(_pairing->rejectIncomingSession(*session), QStringLiteral("reject pairing"));
}

void PairingPageController::cancelOutgoing(const QString &sessionId)
{
    if (!_pairing)
        return;
    if (auto session = _pairing->outgoingSession(sessionId))
        start(_pairing->cancelOutgoingSession(*session), QStringLiteral("cancel pairing"));
}

void PairingPageController::confirmUnpairDevice(const QString &deviceId, const QString &displayName)
{
    start(_confirmUnpair(deviceId, displayName), QStringLiteral("unpair device"));
}

// Both strings are taken by value because the coroutine outlives the call that started it;
// references could dangle while the dialog is open.
QCoro::Task<void> PairingPageController::_confirmUnpair(QString deviceId, QString name)
{
    using namespace pairing_texts;
    ScreenNavigator *navigator = this->navigator();
    if (!navigator)
        co_return;
    ConfirmDialogOptions options;
    options.title = QString::fromUtf8(kUnpairTitle);
    options.text = QString::fromUtf8(kUnpairText).arg(name);
    options.cancelLabel = QString::fromUtf8(kCancel);
    options.confirmLabel = QString::fromUtf8(kUnpair);
    options.destructive = true;
    // The dialog stays over the window when the page goes (another section was chosen
    // meanwhile); the settings notifier outlives the page, so a confirmation still unpairs.
    const QPointer<SettingsNotifier> settings = _settings;
    // The page may be destroyed during this wait, so what follows uses locals and parameters only.
    // The weak pointer is tested again for a settings notifier that went away meanwhile.
    const bool confirmed = co_await navigator->confirm(options);
    if (!confirmed || !settings)
        co_return;
    co_await settings->unpair(deviceId);
}

} // namespace paxlume
