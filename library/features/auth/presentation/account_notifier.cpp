/*
 * Holds the account state for QML and changes it from two sides: snapshots pushed by the
 * repository, and the start and end of the actions called here. An action marks the state busy,
 * starts the repository call and passes its task to _finishAction, which clears the mark once the
 * call ends, by result or by exception. Every change goes through _setState, so one signal
 * refreshes all the properties. After dispose neither side changes the state any more.
 */
#include "features/auth/presentation/account_notifier.h"

#include "core/presentation/providers/app_providers.h"

namespace paxlume {

// The state is seeded from the current account before listening starts, so the getters have an
// account to show even if the watch has sent nothing yet.
AccountNotifier::AccountNotifier(std::shared_ptr<AccountRepository> repository, QObject *parent)
    : QObject(parent)
    , _repository(std::move(repository))
    , _state(AccountState::fromSnapshot(_repository->currentAccount()))
{
    _accountListener = _repository->watchAccount().listen([this](const AccountSnapshot &snapshot) {
        AccountState::Changes changes;
        changes.snapshot = snapshot;
        _setState(_state.copyWith(changes));
    });
}

AccountNotifier::~AccountNotifier() = default;

void AccountNotifier::dispose()
{
    // Marking the guard covers calls still in flight: their result or failure reaches the caller,
    // but _endAction is skipped.
    _accountListener.cancel();
    _alive.markDisposed();
}

QCoro::Task<void> AccountNotifier::signOut()
{
    // Busy is set before the repository is called, so snapshots that the call brings about already
    // find the action marked as running.
    _beginAction(AccountAction::signOut);
    return _finishAction(_repository->signOut());
}

QCoro::Task<std::optional<AccountLinkTicket>> AccountNotifier::createAccountLinkTicket()
{
    _beginAction(AccountAction::createAccountLinkTicket);
    return _finishAction(_repository->createAccountLinkTicket());
}

QCoro::Task<void> AccountNotifier::cancelAccountLinkTicket()
{
    _beginAction(AccountAction::cancelAccountLinkTicket);
    return _finishAction(_repository->cancelAccountLinkTicket());
}

// The call's failure goes on to the caller after the action has ended.
template <typename T>
QCoro::Task<T> AccountNotifier::_finishAction(QCoro::Task<T> call)
{
    // The token lives in the coroutine's own frame. After the await this object may be gone, so
    // the token must be tested before any member is touched.
    auto alive = _alive.token();
    try {
        // A void call has no result to hold, so it needs its own branch; both end the action
        // before the caller resumes, which therefore sees isBusy false.
        if constexpr (std::is_void_v<T>) {
            co_await call;
            if (alive)
                _endAction();
            co_return;
        } else {
            T result = co_await call;
            if (alive)
                _endAction();
            co_return result;
        }
    } catch (...) {
        if (alive)
            _endAction();
        throw;
    }
}

void AccountNotifier::_beginAction(AccountAction action)
{
    AccountState::Changes changes;
    changes.isBusy = true;
    changes.activeAction = action;
    // Assigning nullopt clears the previous error, whereas a field that is not assigned keeps its
    // value, as the snapshot does here.
    changes.actionError = std::nullopt;
    _setState(_state.copyWith(changes));
}

// The actions started here report no failure text of their own: the engine keeps its reason as
// its last error.
void AccountNotifier::_endAction()
{
    AccountState::Changes changes;
    changes.isBusy = false;
    changes.activeAction = std::nullopt;
    changes.actionError = std::nullopt;
    _setState(_state.copyWith(changes));
}

void AccountNotifier::_setState(AccountState state)
{
    _state = std::move(state);
    Q_EMIT stateChanged();
}

QString AccountNotifier::activeActionName() const
{
    return _state.activeAction ? accountActionName(*_state.activeAction) : QString();
}

QString AccountNotifier::ticketDisplayName() const
{
    return _state.ticket() ? _state.ticket()->displayName : QString();
}

QString AccountNotifier::ticketPayload() const
{
    return _state.ticket() ? QString::fromUtf8(_state.ticket()->qrPayload()) : QString();
}

AccountNotifier &accountNotifierProvider(AppProviders &providers)
{
    return providers.notifier<AccountNotifier>([](AppProviders &scope) {
        return std::make_unique<AccountNotifier>(scope.accountRepository());
    });
}

} // namespace paxlume
