/*
 * Drives the link page by comparing each account state with the one before it and closing the page
 * when the change means a link or an awaited sign-in. The buttons start account calls; apart from
 * unlinking, their effect comes back through the notifier's stateChanged rather than through the
 * call's result. All closing goes through _close, which lets one request through. The account must
 * be set before the first frame is reported, or the notice is not shown.
 */
#include "features/auth/presentation/auth_page_controller.h"

#include "core/async/spawn.h"
#include "core/presentation/widgets/app_notification.h"
#include "features/auth/presentation/auth_texts.h"
#include "features/pairing/presentation/pairing_notifier.h"

namespace paxlume {

AuthPageController::AuthPageController(QObject *parent)
    : PageController(parent)
    , _showSuccess([](const QString &message) { AppNotification::success(message); })
{
}

AuthPageController::~AuthPageController()
{
    // Cut before the members are destroyed, so no state change reaches a page that is half gone.
    QObject::disconnect(_accountConnection);
}

void AuthPageController::setAccount(AccountNotifier *account)
{
    if (account == _account)
        return;
    QObject::disconnect(_accountConnection);
    _account = account;
    if (_account) {
        // Taking the present state as the starting point means an account that is already signed
        // in does not count as a fresh sign-in at the next signal.
        _previous = _account->state();
        _accountConnection = connect(
            _account, &AccountNotifier::stateChanged, this, &AuthPageController::_onAccountChanged);
    }
    Q_EMIT accountChanged();
}

void AuthPageController::setPairing(PairingNotifier *pairing)
{
    if (pairing == _pairing)
        return;
    _pairing = pairing;
    Q_EMIT pairingChanged();
}

void AuthPageController::setNotice(const QString &notice)
{
    if (notice == _notice)
        return;
    _notice = notice;
    Q_EMIT noticeChanged();
}

void AuthPageController::setSuccessPresenter(std::function<void(const QString &)> presenter)
{
    _showSuccess = std::move(presenter);
}

void AuthPageController::firstFrameShown()
{
    if (isDisposed() || _closed || _notice.isEmpty() || !_account)
        return;
    // A sign-in that happened before the first frame causes no later transition to react to, so it
    // is caught here and the notice is skipped.
    if (_account->isSignedIn()) {
        _close(true);
        return;
    }
    _showSuccess(_notice);
}

void AuthPageController::back()
{
    _close(false);
}

void AuthPageController::createTicket()
{
    if (!_account)
        return;
    // Without a ticket back the page stays as it is: the engine keeps the reason as its last
    // error, which the sync and pairing sections show.
    start(detail::discardValue(_account->createAccountLinkTicket()),
        QStringLiteral("create account link ticket"));
}

void AuthPageController::cancelTicket()
{
    if (!_account)
        return;
    start(_account->cancelAccountLinkTicket(), QStringLiteral("cancel account link ticket"));
}

void AuthPageController::unlink()
{
    if (!_account)
        return;
    start(_unlink(aliveToken()), QStringLiteral("unlink desktop"));
}

// A failed sign-out goes on as the failure of this flow, without a toast.
QCoro::Task<void> AuthPageController::_unlink(AliveGuard::Token alive)
{
    // A guarded copy in the coroutine's frame: it turns null if the notifier dies during the
    // sign-out, and it can be read without going through the page.
    QPointer<PairingNotifier> pairing = _pairing;
    co_await _account->signOut();
    // The page may have been disposed while waiting, so the token is tested after each await,
    // before members are used again.
    if (!alive)
        co_return;
    if (pairing) {
        co_await pairing->refreshDiscovery();
        if (!alive)
            co_return;
    }
    _showSuccess(QString::fromUtf8(auth_texts::kUnlinked));
}

void AuthPageController::_onAccountChanged()
{
    if (!_account)
        return;
    // Stored before the early return, so the comparison base stays current. The reference next
    // names the new state, now held in _previous.
    const AccountState previous = std::exchange(_previous, _account->state());
    const AccountState &next = _previous;
    if (isDisposed() || _closed)
        return;
    // A ticket that disappears while the account is signed in means the link was approved. If it
    // disappears while signed out, as after a cancel, the page stays open.
    if (previous.ticket() && !next.ticket() && next.isSignedIn()) {
        _showSuccess(QString::fromUtf8(auth_texts::kLinked));
        _close(true);
        return;
    }
    if (!_notice.isEmpty() && next.isSignedIn() && !previous.isSignedIn())
        _close(true);
}

void AuthPageController::_close(bool result)
{
    if (_closed || isDisposed())
        return;
    // Set before the signal, which also notifies the closed property: a handler reads true, and a
    // call to back() from it does nothing.
    _closed = true;
    Q_EMIT closeRequested(result);
}

} // namespace paxlume
