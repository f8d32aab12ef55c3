#pragma once

// The account backend as the engine sees it: the account state it publishes. The application
// shell's backend service implements it; without a configured backend the engine gets a source
// that is signed out for good.

#include "core/async/broadcast_stream.h"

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
};

class BackendAccountSource {
public:
    virtual ~BackendAccountSource() = default;
    // The current state.
    virtual BackendAccountState accountState() const = 0;
    // Every state published from now on (no replay).
    virtual Stream<BackendAccountState> watchAccountState() const = 0;

    // Not configured, signed out, never publishes.
    static std::shared_ptr<BackendAccountSource> signedOut();
};

} // namespace paxlume
