/*
 * Builds account states as whole new values, from a snapshot or as a changed copy, and gives
 * actions their names.
 */
#include "features/auth/presentation/account_state.h"

namespace paxlume {

QString accountActionName(AccountAction action)
{
    switch (action) {
    case AccountAction::signIn:
        return QStringLiteral("signIn");
    case AccountAction::createAccount:
        return QStringLiteral("createAccount");
    case AccountAction::signOut:
        return QStringLiteral("signOut");
    case AccountAction::createAccountLinkTicket:
        return QStringLiteral("createAccountLinkTicket");
    case AccountAction::cancelAccountLinkTicket:
        return QStringLiteral("cancelAccountLinkTicket");
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler that
    // checks enum switches can point out a forgotten action.
    return {};
}

AccountState AccountState::fromSnapshot(AccountSnapshot snapshot)
{
    AccountState state;
    state.snapshot = std::move(snapshot);
    return state;
}

AccountState AccountState::copyWith(const Changes &changes) const
{
    AccountState copy;
    copy.snapshot = keepOr(changes.snapshot, snapshot);
    copy.isBusy = keepOr(changes.isBusy, isBusy);
    // The optional fields need more than keepOr: setting them to nullopt is itself a change, as at
    // the end of an action, and differs from leaving them out.
    copy.activeAction = changes.activeAction.applyTo(activeAction);
    copy.actionError = changes.actionError.applyTo(actionError);
    return copy;
}

} // namespace paxlume
