/*
 * Reads the pairing state from the runtime service and passes requests, answers and cancellations
 * for sessions to its engine. The session is handed in by the caller each time; none is remembered
 * here.
 */
#pragma once

#include "core/domain/repositories/pairing_repository.h"
#include "core/services/sync_runtime_service.h"

#include <memory>

namespace paxlume {
class PairingRepositoryImpl final : public PairingRepository {
public:
    explicit PairingRepositoryImpl(SyncRuntimeService &runtime)
        : _runtime(runtime)
    {
    }

    Stream<PairingSnapshot> watchPairingState() const override { return _runtime.watchPairing(); }
    PairingSnapshot currentPairingState() const override { return _runtime.currentPairing(); }
    QCoro::Task<std::optional<PairingSession>> requestPairing(DiscoveredPeer peer) override
    {
        // The engine's optional is returned as it is, so callers have to handle a request that
        // gives no session.
        return _runtime.engine().requestPairing(std::move(peer));
    }
    QCoro::Task<bool> acceptIncomingSession(PairingSession session) override
    {
        return _runtime.engine().acceptIncomingSession(std::move(session));
    }
    QCoro::Task<void> rejectIncomingSession(PairingSession session) override
    {
        return _runtime.engine().rejectIncomingSession(std::move(session));
    }
    QCoro::Task<void> cancelOutgoingSession(PairingSession session) override
    {
        return _runtime.engine().cancelOutgoingSession(std::move(session));
    }
    QCoro::Task<void> refreshDiscovery() override { return _runtime.engine().refreshDiscovery(); }
    // Not limited to pairing: DashboardRepositoryImpl::clearError() makes the same engine call.
    void clearError() override { return _runtime.engine().clearError(); }

private:
    SyncRuntimeService &_runtime;
};

} // namespace paxlume
