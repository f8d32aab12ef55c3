#pragma once

// The account backend as the engine sees it: the account state it publishes. The application
// shell's backend service implements it; without a configured backend the engine gets a source
// that is signed out for good.

#include "core/async/broadcast_stream.h"

#include <QCoroTask>

#include <QString>

#include <memory>
#include <optional>

namespace paxlume {

struct BackendAccountState {
    bool isConfigured = false;
    bool isLoggedIn = false;
    bool emailVerified = false;
    std::optional<QString> accountUserId;
    std::optional<QString> accountEmail;
    std::optional<QString> accountFingerprint;

    // The signed-out state, with the given configured flag.
    static BackendAccountState signedOut(bool isConfigured)
    {
        BackendAccountState state;
        state.isConfigured = isConfigured;
        return state;
    }

    friend bool operator==(const BackendAccountState &, const BackendAccountState &) = default;
};

class BackendAccountSource {
public:
    virtual ~BackendAccountSource() = default;
    // The current state.
    virtual BackendAccountState accountState() const = 0;
    // Every state published from now on (no replay).
    virtual Stream<BackendAccountState> watchAccountState() const = 0;
    // The backend is configured and its client runs: a backend session can exist and be ended.
    virtual bool isConfigured() const = 0;
    // Ends the backend session; the signed-out state is published whether or not the backend
    // could be told, and a failure to tell it is then rethrown.
    virtual QCoro::Task<void> signOut() = 0;

    // Not configured, signed out, never publishes.
    static std::shared_ptr<BackendAccountSource> signedOut();
};

} // namespace paxlume
