#pragma once

// The account as the account screens show it: the engine's account snapshot and the action that
// runs on it.

#include "core/domain/entities/sync_models.h"
#include "core/domain/json/json_codec.h"

#include <QString>

#include <optional>

namespace paxlume {

// The one way the account page runs: a desktop only signs in by being linked.
enum class AuthMode { signIn };

// The account actions. Only the last three are started here; the settings card also treats the
// first two as work in progress.
enum class AccountAction {
    signIn,
    createAccount,
    signOut,
    createAccountLinkTicket,
    cancelAccountLinkTicket,
};

// The action's name as written in code ("createAccountLinkTicket").
QString accountActionName(AccountAction action);

struct AccountState {
    AccountSnapshot snapshot;
    bool isBusy = false;
    std::optional<AccountAction> activeAction;
    std::optional<QString> actionError;

    // The snapshot, not busy, no action, no error.
    static AccountState fromSnapshot(AccountSnapshot snapshot);

    struct Changes {
        Keep<AccountSnapshot> snapshot;
        Keep<bool> isBusy;
        Clearable<AccountAction> activeAction;
        Clearable<QString> actionError;
    };
    AccountState copyWith(const Changes &changes) const;

    bool isSignedIn() const { return snapshot.isLoggedIn; }
    const std::optional<AccountLinkTicket> &ticket() const { return snapshot.accountLinkTicket; }
};

} // namespace paxlume
