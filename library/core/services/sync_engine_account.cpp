// The engine's account: it mirrors the account of the backend, or one that a signed-in phone
// linked through a device-link ticket, marks the device identity with the account fingerprint,
// tells diagnostics who the user is, and offers and approves the short-lived device-link ticket.

#include "core/logging.h"
#include "core/services/sync_engine_service.h"

#include "core/async/spawn.h"
#include "core/services/account_identity_service.h"
#include "core/services/crypto_utils.h"
#include "core/services/network_host_utils.h"
#include "core/services/sync_clipboard_coordinator.h"
#include "core/services/sync_exceptions.h"
#include "core/services/sync_network.h"
#include "core/services/sync_peer_links.h"

namespace paxlume {

namespace {

// The restart of the networking after an approval waits for the approval's answer to go out.
constexpr qint64 kRestartAfterLinkApprovalMs = 150;

constexpr auto kLinkNeedsSetup = "Device linking is available after this device finishes setup.";
constexpr auto kLinkNetworkOffline
    = "Device linking is temporarily unavailable because the local sync network is offline. "
      "Restart the app and try again.";
constexpr auto kLinkNeedsWifi
    = "Connect this device to Wi-Fi so your phone can reach it for device linking.";
constexpr auto kLinkExpired = "This device-link QR code has expired.";
constexpr auto kLinkInvalidSession = "Invalid device-link session.";
constexpr auto kLinkToSelf = "This device cannot link to itself.";
constexpr auto kLinkInvalidAccount = "The scanned device did not provide valid account data.";

[[noreturn]] void refuseLink(const char *text)
{
    throw HttpException(QString::fromLatin1(text));
}

std::optional<QString> trimmedIfPresent(const std::optional<QString> &text)
{
    return text ? std::optional<QString>(text->trimmed()) : std::nullopt;
}

} // namespace

// ---- Reads -----------------------------------------------------------------------------------

std::optional<QString> SyncEngineService::_currentAccountFingerprint() const
{
    const QString email = _accountEmail.value_or(QString());
    if (email.isEmpty())
        return std::nullopt;
    return AccountIdentityService::fingerprintForEmail(
        AccountIdentityService::normalizeEmail(email));
}

bool SyncEngineService::_hasLocallyLinkedDesktopAccount() const
{
    return !_accountCredentialHash && !_accountUserId.value_or(QString()).isEmpty()
        && !_accountEmail.value_or(QString()).isEmpty();
}

// ---- Identity and diagnostics ----------------------------------------------------------------

bool SyncEngineService::_applyIdentityAccountMetadata()
{
    const auto fingerprint = _currentAccountFingerprint();
    if (fingerprint == _identity.accountFingerprint)
        return false;
    DeviceIdentity::Changes changes;
    changes.accountFingerprint = fingerprint;
    _identity = _identity.copyWith(changes);
    return true;
}

QCoro::Task<void> SyncEngineService::_syncIdentityAccountMetadata(bool restartNetworking)
{
    const auto alive = _aliveGuard.token();
    if (!_applyIdentityAccountMetadata())
        co_return;
    co_await _storage->saveIdentity(_identity);
    if (!alive)
        co_return;
    if (restartNetworking && _isOnboarded && _isRunning()) {
        co_await _restartIdentityNetworking();
        if (!alive)
            co_return;
        _schedulePairingPresenceRefresh(0);
    }
    _emit();
}

QCoro::Task<void> SyncEngineService::_syncDiagnosticsBackendIdentity()
{
    if (const auto diagnostics = _diagnostics())
        co_await diagnostics->attachBackendIdentity(_accountEmail, _accountUserId);
}

QCoro::Task<void> SyncEngineService::_storeAccountFields()
{
    const auto alive = _aliveGuard.token();
    // Copies taken now: the fields may change while a write waits.
    const auto userId = _accountUserId;
    const auto email = _accountEmail;
    const auto credentialHash = _accountCredentialHash;
    co_await _storage->saveAccountUserId(userId);
    if (!alive)
        co_return;
    co_await _storage->saveAccountEmail(email);
    if (!alive)
        co_return;
    co_await _storage->saveAccountCredentialHash(credentialHash);
}

// ---- Following the backend -------------------------------------------------------------------

QCoro::Task<void> SyncEngineService::_applyBackendAccountState(BackendAccountState state)
{
    // An account linked through the device link outlives a backend without a session.
    if (!state.isLoggedIn && _hasLocallyLinkedDesktopAccount())
        co_return;
    const auto alive = _aliveGuard.token();
    const auto previousUserId = _accountUserId;
    const auto previousEmail = _accountEmail;
    _accountUserId = state.accountUserId;
    _accountEmail = trimmedIfPresent(state.accountEmail);
    _accountCredentialHash.reset();

    co_await _storeAccountFields();
    if (!alive)
        co_return;
    co_await _syncIdentityAccountMetadata();
    if (!alive)
        co_return;
    co_await _syncDiagnosticsBackendIdentity();
    if (!alive)
        co_return;
    if ((_accountUserId != previousUserId || _accountEmail != previousEmail) && !_isStopping)
        _emit();
}

QCoro::Task<void> SyncEngineService::signOut()
{
    const auto alive = _aliveGuard.token();
    _clearAccountLinkTicket(false);
    // A backend sign-in leaves the same fields as a device link, and the backend's signed-out
    // state leaves such an account in place: the local clearing runs after the backend's
    // sign-out too, whatever its outcome.
    std::exception_ptr backendFailure;
    const auto backend = _platform.backend;
    if (backend && backend->isConfigured() && backend->accountState().isLoggedIn) {
        try {
            co_await backend->signOut();
        } catch (...) {
            backendFailure = std::current_exception();
        }
        if (!alive)
            co_return;
    }
    _accountUserId.reset();
    _accountEmail.reset();
    _accountCredentialHash.reset();
    co_await _storage->saveAccountEmail(std::nullopt);
    if (!alive)
        co_return;
    co_await _storage->saveAccountUserId(std::nullopt);
    if (!alive)
        co_return;
    co_await _storage->saveAccountCredentialHash(std::nullopt);
    if (!alive)
        co_return;
    co_await _syncIdentityAccountMetadata();
    if (!alive)
        co_return;
    co_await _syncDiagnosticsBackendIdentity();
    if (backendFailure)
        std::rethrow_exception(backendFailure);
}

// ---- The device-link ticket ------------------------------------------------------------------

QCoro::Task<std::optional<AccountLinkTicket>> SyncEngineService::createAccountLinkTicket()
{
    if (!_isRunning()) {
        _setError(QString::fromLatin1(kLinkNeedsSetup));
        co_return std::nullopt;
    }
    if (!_links->server() || !_links->server()->isRunning() || !_links->client()) {
        _setError(QString::fromLatin1(kLinkNetworkOffline));
        co_return std::nullopt;
    }
    const std::optional<QString> host = preferredPrivateIpv4(_platform.listInterfaces);
    if (!host || host->isEmpty()) {
        _setError(QString::fromLatin1(kLinkNeedsWifi));
        co_return std::nullopt;
    }
    AccountLinkTicket ticket;
    ticket.sessionId = CryptoUtils::eventId();
    ticket.secret = CryptoUtils::token();
    ticket.host = *host;
    ticket.port = _links->server()->serverPort();
    ticket.deviceId = _identity.deviceId;
    ticket.displayName = _identity.displayName;
    ticket.platform = _identity.platform;
    ticket.certFingerprint = _identity.certFingerprint;
    ticket.createdAtMs = _nowMs();
    ticket.expiresAtMs = ticket.createdAtMs + AccountLinkTicket::kLifetimeMs;
    _accountLinkTicket = ticket;
    _scheduleAccountLinkExpiry();
    _clearError();
    _emit();
    co_return ticket;
}

QCoro::Task<void> SyncEngineService::cancelAccountLinkTicket()
{
    _clearAccountLinkTicket();
    co_return;
}

void SyncEngineService::_scheduleAccountLinkExpiry()
{
    _accountLinkExpiryTimer.cancel();
    if (!_accountLinkTicket)
        return;
    const qint64 remainingMs = _accountLinkTicket->expiresAtMs - _nowMs();
    if (remainingMs <= 0) {
        _clearAccountLinkTicket();
        return;
    }
    _accountLinkExpiryTimer
        = _scheduler.schedule(remainingMs, [this] { _clearAccountLinkTicket(); });
}

void SyncEngineService::_clearAccountLinkTicket(bool emitChange)
{
    _accountLinkExpiryTimer.cancel();
    const bool hadTicket = _accountLinkTicket.has_value();
    _accountLinkTicket.reset();
    if (hadTicket && emitChange)
        _emit();
}

// ---- Approving a link ------------------------------------------------------------------------

QCoro::Task<void> SyncEngineService::_onAccountLinkApprove(DeviceIdentity requester,
    QString sessionId, QString secret, QString accountEmail, std::optional<QString> accountUserId,
    std::optional<QString> credentialHash)
{
    const auto alive = _aliveGuard.token();
    // Only against the ticket on offer, never from this device itself.
    const auto ticket = accountLinkTicket();
    if (!ticket)
        refuseLink(kLinkExpired);
    const bool sessionMatches
        = CryptoUtils::constantTimeEquals(QStringView(sessionId), QStringView(ticket->sessionId));
    const bool secretMatches
        = CryptoUtils::constantTimeEquals(QStringView(secret), QStringView(ticket->secret));
    if (!sessionMatches || !secretMatches)
        refuseLink(kLinkInvalidSession);
    if (requester.deviceId == _identity.deviceId)
        refuseLink(kLinkToSelf);

    // The account the phone vouches for.
    const QString email = AccountIdentityService::normalizeEmail(accountEmail);
    const QString userId = accountUserId.value_or(QString()).trimmed();
    const QString hash = credentialHash.value_or(QString()).trimmed();
    if (email.isEmpty() || !email.contains(u'@'))
        refuseLink(kLinkInvalidAccount);
    try {
        if (!userId.isEmpty())
            co_await _applyLinkedDesktopAccount(userId, email);
        else if (!hash.isEmpty())
            co_await _applyAuthenticatedAccount(hash, email);
        else
            refuseLink(kLinkInvalidAccount);
        if (!alive)
            co_return;
        co_await _synchronizeApprovedLinkedPeer(email, requester);
    } catch (const SyncException &) {
        throw;
    } catch (const std::exception &failure) {
        // A store that refused a write: the phone learns that the link did not hold.
        throw HttpException(QString::fromUtf8(failure.what()));
    }
    if (!alive)
        co_return;
    spawn(_refreshIdentityNetworkingAfterAccountLinkApproval(),
        QStringLiteral("restarting the networking after a device link"));
    _clearError();
}

QCoro::Task<void> SyncEngineService::_applyLinkedDesktopAccount(QString userId, QString email)
{
    const auto alive = _aliveGuard.token();
    _clearAccountLinkTicket(false);
    _accountUserId = userId;
    _accountEmail = email;
    _accountCredentialHash.reset();
    co_await _storeAccountFields();
    if (!alive)
        co_return;
    co_await _syncIdentityAccountMetadata(false);
    if (!alive)
        co_return;
    co_await _syncDiagnosticsBackendIdentity();
}

QCoro::Task<void> SyncEngineService::_applyAuthenticatedAccount(
    QString credentialHash, QString email)
{
    const auto alive = _aliveGuard.token();
    _clearAccountLinkTicket(false);
    _accountUserId = AccountIdentityService::fingerprintForEmail(email);
    _accountEmail = email;
    _accountCredentialHash = credentialHash;
    co_await _storeAccountFields();
    if (!alive)
        co_return;
    co_await _syncIdentityAccountMetadata(false);
    if (!alive)
        co_return;
    co_await _syncDiagnosticsBackendIdentity();
}

QCoro::Task<void> SyncEngineService::_synchronizeApprovedLinkedPeer(
    QString email, DeviceIdentity requester)
{
    const auto alive = _aliveGuard.token();
    const QString fingerprint = AccountIdentityService::fingerprintForEmail(email);
    bool pairedChanged = false;
    for (PairedPeer &peer : _peers) {
        if (peer.identity.deviceId != requester.deviceId)
            continue;
        if (peer.identity.accountFingerprint != fingerprint) {
            DeviceIdentity::Changes identityChanges;
            identityChanges.accountFingerprint = fingerprint;
            PairedPeer::Changes changes;
            changes.identity = peer.identity.copyWith(identityChanges);
            changes.updatedAtMs = _nowMs();
            peer = peer.copyWith(changes);
            pairedChanged = true;
        }
        break;
    }
    bool discoveredChanged = false;
    for (qsizetype i = 0; i < _discoveredPeers.size(); ++i) {
        const DiscoveredPeer &peer = _discoveredPeers.at(i);
        if (peer.deviceId != requester.deviceId)
            continue;
        if (peer.accountFingerprint != fingerprint) {
            DiscoveredPeer::Changes changes;
            changes.accountFingerprint = fingerprint;
            QList<DiscoveredPeer> updated = _discoveredPeers;
            updated[i] = peer.copyWith(changes);
            _discoveredPeers = std::move(updated);
            discoveredChanged = true;
        }
        break;
    }
    if (pairedChanged) {
        co_await _persistPeers();
        if (!alive)
            co_return;
    }
    if (!pairedChanged && !discoveredChanged)
        co_return;
    _refreshControlConnections();
    _schedulePairingPresenceRefresh(0);
    if (_clipboardCoordinator) {
        spawn(
            _clipboardCoordinator->flushOutbox(), QStringLiteral("sending queued clipboard text"));
    }
    _refreshMaintenanceSchedule(0);
    _emit();
}

QCoro::Task<void> SyncEngineService::_refreshIdentityNetworkingAfterAccountLinkApproval()
{
    const auto alive = _aliveGuard.token();
    co_await delay(_scheduler, kRestartAfterLinkApprovalMs);
    if (!alive || _isStopping || !_isOnboarded || !_isRunning())
        co_return;
    co_await _restartIdentityNetworking();
    if (!alive)
        co_return;
    _schedulePairingPresenceRefresh(0);
}

} // namespace paxlume
