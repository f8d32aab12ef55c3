#pragma once

// An account repository for screen tests: it publishes what the test gives it, answers every call
// on a later loop turn, and fails a call when told to.

#include "support/async_test_support.h"

#include "core/async/shared_future.h"

#include "core/domain/repositories/account_repository.h"

#include <QStringList>

#include <stdexcept>

namespace paxlume::test {

class FakeAccountRepository final : public AccountRepository {
public:
    AccountSnapshot current;
    // The ticket that the next createAccountLinkTicket gives (also published when set).
    std::optional<AccountLinkTicket> nextTicket;
    bool failCalls = false;
    // While set, calls wait until release() (to look at the state in the middle of an action).
    bool holdCalls = false;
    QStringList calls;

    Stream<AccountSnapshot> watchAccount() const override { return _snapshots.stream(); }
    AccountSnapshot currentAccount() const override { return current; }

    void publish(AccountSnapshot snapshot)
    {
        current = snapshot;
        _snapshots.add(std::move(snapshot));
    }

    // Lets every held call go on.
    void release() { (void)_gate.complete(); }

    QCoro::Task<void> signOut() override
    {
        calls.append(QStringLiteral("signOut"));
        co_await _answer();
        AccountSnapshot signedOut;
        publish(signedOut);
    }

    QCoro::Task<std::optional<AccountLinkTicket>> createAccountLinkTicket() override
    {
        calls.append(QStringLiteral("createAccountLinkTicket"));
        co_await _answer();
        std::optional<AccountLinkTicket> ticket = nextTicket;
        if (ticket) {
            AccountSnapshot withTicket = current;
            withTicket.accountLinkTicket = ticket;
            publish(withTicket);
        }
        co_return ticket;
    }

    QCoro::Task<void> cancelAccountLinkTicket() override
    {
        calls.append(QStringLiteral("cancelAccountLinkTicket"));
        co_await _answer();
        AccountSnapshot withoutTicket = current;
        withoutTicket.accountLinkTicket.reset();
        publish(withoutTicket);
    }

    // A ticket with a made-up secret, never a real one.
    static AccountLinkTicket sampleTicket(QString sessionId = QStringLiteral("session-1"))
    {
        AccountLinkTicket ticket;
        ticket.sessionId = std::move(sessionId);
        ticket.secret = QStringLiteral("test-secret-not-a-real-one-00000");
        ticket.host = QStringLiteral("192.0.2.10");
        ticket.port = 49876;
        ticket.deviceId = QStringLiteral("desk-1");
        ticket.displayName = QStringLiteral("Desk");
        ticket.platform = QStringLiteral("Linux");
        ticket.certFingerprint = QStringLiteral("ab").repeated(32);
        ticket.createdAtMs = 1'700'000'000'000;
        ticket.expiresAtMs = ticket.createdAtMs + AccountLinkTicket::kLifetimeMs;
        return ticket;
    }

private:
    QCoro::Task<void> _answer()
    {
        co_await laterTurn();
        if (holdCalls)
            co_await _gate.future();
        if (failCalls)
            throw std::runtime_error("Account backend unavailable.");
    }

    Broadcaster<AccountSnapshot> _snapshots;
    Completer<void> _gate;
};

} // namespace paxlume::test
