#pragma once

// A pairing repository for screen tests: it publishes the snapshots the test gives it, answers
// every call on a later loop turn (or when released), fails calls for the devices the test names,
// and records what it was asked.

#include "support/async_test_support.h"

#include "core/async/shared_future.h"

#include "core/domain/repositories/pairing_repository.h"

#include <QSet>
#include <QStringList>

#include <stdexcept>

namespace paxlume::test {

class FakePairingRepository final : public PairingRepository {
public:
    PairingSnapshot current;
    // Calls for these devices fail.
    QSet<QString> failingDeviceIds;
    // While set, calls wait until release().
    bool holdCalls = false;
    QStringList calls;
    int clearErrorCalls = 0;
    int refreshCalls = 0;
    // clearError publishes a snapshot without the error, as the engine does.
    bool clearPublishes = true;

    Stream<PairingSnapshot> watchPairingState() const override { return _snapshots.stream(); }
    PairingSnapshot currentPairingState() const override { return current; }

    void publish(PairingSnapshot snapshot)
    {
        current = snapshot;
        _snapshots.add(std::move(snapshot));
    }

    // Lets every held call go on.
    void release() { (void)_gate.complete(); }

    QCoro::Task<std::optional<PairingSession>> requestPairing(DiscoveredPeer peer) override
    {
        calls.append(QStringLiteral("request ") + peer.deviceId);
        co_await _answer(peer.deviceId);
        co_return std::nullopt;
    }
    QCoro::Task<bool> acceptIncomingSession(PairingSession session) override
    {
        calls.append(QStringLiteral("accept ") + session.sessionId);
        co_await _answer(session.peer.deviceId);
        co_return true;
    }
    QCoro::Task<void> rejectIncomingSession(PairingSession session) override
    {
        calls.append(QStringLiteral("reject ") + session.sessionId);
        co_await _answer(session.peer.deviceId);
    }
    QCoro::Task<void> cancelOutgoingSession(PairingSession session) override
    {
        calls.append(QStringLiteral("cancel ") + session.sessionId);
        co_await _answer(session.peer.deviceId);
    }
    QCoro::Task<void> refreshDiscovery() override
    {
        ++refreshCalls;
        co_await laterTurn();
    }
    void clearError() override
    {
        ++clearErrorCalls;
        if (!clearPublishes || !current.lastError)
            return;
        PairingSnapshot cleared = current;
        cleared.lastError.reset();
        publish(cleared);
    }

private:
    QCoro::Task<void> _answer(QString deviceId)
    {
        co_await laterTurn();
        if (holdCalls)
            co_await _gate.future();
        if (failingDeviceIds.contains(deviceId))
            throw std::runtime_error("Pair request failed: unreachable");
    }

    Broadcaster<PairingSnapshot> _snapshots;
    Completer<void> _gate;
};

// Records of the pairing section, with made-up ids and addresses.
inline DeviceIdentity pairingIdentity(const QString &id, const QString &name)
{
    DeviceIdentity identity;
    identity.deviceId = id;
    identity.displayName = name;
    identity.platform = QStringLiteral("Android");
    identity.certFingerprint = QStringLiteral("cd").repeated(32);
    return identity;
}

inline DiscoveredPeer discoveredPeer(const QString &id, const QString &name, qint64 lastSeenAtMs)
{
    DiscoveredPeer peer;
    peer.deviceId = id;
    peer.displayName = name;
    peer.host = QStringLiteral("192.0.2.20");
    peer.port = 49876;
    peer.platform = QStringLiteral("Android");
    peer.lastSeenAtMs = lastSeenAtMs;
    return peer;
}

inline PairedPeer pairedPeer(const QString &id, const QString &name)
{
    PairedPeer peer;
    peer.identity = pairingIdentity(id, name);
    peer.host = QStringLiteral("192.0.2.30");
    peer.port = 49876;
    peer.token = QStringLiteral("made-up-token");
    return peer;
}

inline PairingSession pairingSession(
    const QString &sessionId, const QString &peerId, const QString &name, qint64 expiresAtMs)
{
    PairingSession session;
    session.sessionId = sessionId;
    session.code = QStringLiteral("123456");
    session.expiresAtMs = expiresAtMs;
    session.createdAtMs = expiresAtMs - 120'000;
    session.peer = pairingIdentity(peerId, name);
    return session;
}

} // namespace paxlume::test
