#pragma once

// The account of this device: it mirrors the account of the backend, or one that a signed-in
// phone linked through a device-link ticket, stores it, has the device identity marked with the
// account fingerprint, tells diagnostics who the user is, and offers and approves the
// short-lived device-link ticket.
//
// The coordinator holds no reference to the engine: it sees it through one SyncAccountContext.
// It runs on the engine's event loop and may be destroyed while one of its coroutines waits;
// each of them checks an alive token after every wait.

#include "core/async/alive_guard.h"
#include "core/async/broadcast_stream.h"
#include "core/async/scheduler.h"
#include "core/domain/entities/sync_models.h"
#include "core/services/backend_account_source.h"
#include "core/services/sync_peer_requests.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace paxlume {

class DiagnosticsRecorder;
class StorageService;

// What the coordinator needs of the engine.
class SyncAccountContext {
public:
    virtual ~SyncAccountContext() = default;

    virtual DeviceIdentity localIdentity() const = 0;
    // Onboarded with its runtime started, and not stopping.
    virtual bool isRunning() const = 0;
    virtual bool isStopping() const = 0;
    // The port of the running peer API with a client beside it; none while the local sync
    // network is offline.
    virtual std::optional<quint16> linkPort() const = 0;
    // This device's private IPv4 address a phone on the LAN can reach; none without one.
    virtual std::optional<QString> linkHost() const = 0;
    // Marks the identity with the fingerprint and stores it when it changed; then, when asked
    // and running, restarts the networking so that discovery announces it, and publishes.
    virtual QCoro::Task<void> setIdentityAccountFingerprint(
        std::optional<QString> fingerprint, bool restartNetworking)
        = 0;
    // Restarts the networking when still running (after a link was approved).
    virtual QCoro::Task<void> restartNetworking() = 0;
    // The paired or discovered device with this id now carries this account fingerprint.
    virtual QCoro::Task<void> markPeerAccount(QString deviceId, QString fingerprint) = 0;
    // Read at each use; nothing is told while it gives none.
    virtual std::shared_ptr<DiagnosticsRecorder> diagnostics() const = 0;
    virtual void emitChange() = 0;
    // None clears the last error.
    virtual void setError(std::optional<QString> text) = 0;
};

class SyncAccountCoordinator final : public SyncAccountLinkHandler {
public:
    // The restart of the networking after an approval waits for the approval's answer to go out.
    static constexpr qint64 kRestartAfterLinkApprovalMs = 150;

    // Reads the stored account at once.
    SyncAccountCoordinator(StorageService &storage, std::shared_ptr<BackendAccountSource> backend,
        Scheduler &scheduler, std::unique_ptr<SyncAccountContext> context);
    ~SyncAccountCoordinator() override;
    SyncAccountCoordinator(const SyncAccountCoordinator &) = delete;
    SyncAccountCoordinator &operator=(const SyncAccountCoordinator &) = delete;

    // Applies the backend's state now and each one it publishes from now on.
    void followBackend();
    // Once at start: an account known by its e-mail alone gets the e-mail's fingerprint as its
    // user id; then the identity and diagnostics learn the account.
    QCoro::Task<void> restore();
    // Stops following the backend and drops the ticket's timer.
    void dispose();
    // In memory only, for a reset of all data (the stores are cleared by the caller).
    void clear();

    // --- Reads ---
    // The fingerprint of the account's e-mail; none when signed out.
    std::optional<QString> accountFingerprint() const;
    AccountSnapshot snapshot() const;
    // The ticket on offer, none once it expired.
    std::optional<AccountLinkTicket> linkTicket() const;

    // --- Operations ---
    // Ends the account here, and at the backend when it holds a session; a failure to tell the
    // backend is passed on after the account was cleared here.
    QCoro::Task<void> signOut();
    // A device-link ticket that a signed-in phone can scan; none when refused (the reason is
    // then in the last error).
    QCoro::Task<std::optional<AccountLinkTicket>> createLinkTicket();
    // Drops the ticket on offer; publishes when there was one and `emitChange`.
    void dropLinkTicket(bool emitChange = true);

    // --- SyncAccountLinkHandler ---
    QCoro::Task<void> onAccountLinkApprove(DeviceIdentity requester, QString sessionId,
        QString secret, QString accountEmail, std::optional<QString> accountUserId,
        std::optional<QString> credentialHash) override;

private:
    friend class SyncEngineTestAccess;

    struct Account {
        std::optional<QString> userId;
        std::optional<QString> email;
        std::optional<QString> credentialHash;
    };

    // Takes the account, stores it, and has the identity and diagnostics follow it.
    QCoro::Task<void> _adoptAccount(Account account, bool restartNetworking);
    QCoro::Task<void> _applyBackendAccountState(BackendAccountState state);
    bool _hasLocallyLinkedAccount() const;
    void _scheduleLinkTicketExpiry();
    QCoro::Task<void> _restartNetworkingAfterApproval();
    qint64 _nowMs() const { return _scheduler.clock().nowMs(); }

    StorageService &_storage;
    std::shared_ptr<BackendAccountSource> _backend;
    Scheduler &_scheduler;
    const std::unique_ptr<SyncAccountContext> _context;

    Account _account;
    std::optional<AccountLinkTicket> _linkTicket;
    TimerHandle _linkTicketExpiry;
    Subscription _backendListener;

    AliveGuard _aliveGuard; // declared last: tokens die first
};

} // namespace paxlume
