/*
 * Keeps the account state in a plain field and announces changes on a stream, with publish() doing
 * both in one step. A test that assigns `state` directly changes what accountState() returns
 * without any stream event.
 */
#pragma once

#include "support/async_test_support.h"

#include "core/async/broadcast_stream.h"
#include "core/services/account_identity_service.h"
#include "core/services/backend_account_source.h"

#include <stdexcept>

namespace paxlume::test {

// An account backend: its state, its stream, a sign-out that answers on a later
// turn and publishes the signed-out state (or fails).
class FakeBackend final : public BackendAccountSource {
public:
    BackendAccountState state;
    Broadcaster<BackendAccountState> states;
    bool configured = true;
    bool failSignOut = false;
    int signOutCalls = 0;

    BackendAccountState accountState() const override { return state; }
    Stream<BackendAccountState> watchAccountState() const override { return states.stream(); }
    bool isConfigured() const override { return configured; }
    QCoro::Task<void> signOut() override
    {
        ++signOutCalls;
        co_await laterTurn();
        // Comes before the failure check, so even a failing sign-out has changed the state and
        // told the listeners by the time it throws.
        publish(BackendAccountState::signedOut(true));
        if (failSignOut)
            throw std::runtime_error("The account backend cannot be reached");
    }

    void publish(BackendAccountState next)
    {
        // Stored first: the next line moves from `next`, and a listener that calls accountState()
        // must find the new state there.
        state = next;
        states.add(std::move(next));
    }

    static BackendAccountState signedIn(const QString &userId, const QString &email)
    {
        BackendAccountState state;
        state.isConfigured = true;
        state.isLoggedIn = true;
        state.emailVerified = true;
        state.accountUserId = userId;
        state.accountEmail = email;
        state.accountFingerprint = AccountIdentityService::fingerprintForEmail(email);
        return state;
    }
};

} // namespace paxlume::test
