/*
 * Keeps this device's account in memory, in storage and in the device identity, and runs the
 * ticket through which a phone can link one. Backend states, sign-out and approved links all pass
 * through _adoptAccount(), which replaces the account in memory first and then stores it and
 * informs the identity and diagnostics. A link starts with createLinkTicket(), which puts one
 * ticket on offer under an expiry timer, and ends in onAccountLinkApprove(), which checks the
 * request against that ticket and uses it up. Coroutines take an alive token before their first
 * wait and test it before touching members again.
 */
#include "core/services/sync_account_coordinator.h"

#include "core/async/spawn.h"
#include "core/services/account_identity_service.h"
#include "core/services/crypto_utils.h"
#include "core/services/diagnostics/diagnostics_recorder.h"
#include "core/services/storage_service.h"
#include "core/services/sync_exceptions.h"

namespace paxlume {

namespace {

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

// Keeps absent and blank apart: nullopt stays nullopt, while "  " becomes an empty string.
std::optional<QString> trimmedIfPresent(const std::optional<QString> &text)
{
    return text ? std::optional<QString>(text->trimmed()) : std::nullopt;
}

} // namespace

SyncAccountCoordinator::SyncAccountCoordinator(StorageService &storage,
    std::shared_ptr<BackendAccountSource> backend, Scheduler &scheduler,
    std::unique_ptr<SyncAccountContext> context)
    : _storage(storage)
    , _backend(std::move(backend))
    , _scheduler(scheduler)
    , _context(std::move(context))
{
    // Read here so that snapshot() and accountFingerprint() know the stored account before
    // restore() has run.
    _account.userId = _storage.readAccountUserId();
    _account.email = _storage.readAccountEmail();
    _account.credentialHash = _storage.readAccountCredentialHash();
}

SyncAccountCoordinator::~SyncAccountCoordinator() = default;

void SyncAccountCoordinator::followBackend()
{
    spawn(_applyBackendAccountState(_backend->accountState()),
        QStringLiteral("applying the account state"));
    _backendListener
        = _backend->watchAccountState().listen([this](const BackendAccountState &state) {
              spawn(_applyBackendAccountState(state), QStringLiteral("applying the account state"));
          });
}

QCoro::Task<void> SyncAccountCoordinator::restore()
{
    // Taken before the first wait. Once the token reports false, this object is gone, and the
    // coroutine must return without touching a member.
    const auto alive = _aliveGuard.token();
    const QString email = _account.email.value_or(QString());
    if (!email.isEmpty() && _account.userId.value_or(QString()).isEmpty()) {
        const QString userId = AccountIdentityService::fingerprintForEmail(
            AccountIdentityService::normalizeEmail(email));
        _account.userId = userId;
        co_await _storage.saveAccountUserId(userId);
        if (!alive)
            co_return;
    }
    // Runs for a device without an account too; the fingerprint is then none, which takes an
    // outdated mark off the identity.
    co_await _context->setIdentityAccountFingerprint(accountFingerprint(), true);
    if (!alive)
        co_return;
    // The local shared pointer keeps the recorder alive during the wait. This is the last step, so
    // no alive check has to follow.
    if (const auto diagnostics = _context->diagnostics())
        co_await diagnostics->attachBackendIdentity(_account.email, _account.userId);
}

void SyncAccountCoordinator::dispose()
{
    // The timer and the listener both call back through a plain this pointer, so they must be
    // cancelled. Coroutines already waiting are covered by their alive tokens instead.
    _linkTicketExpiry.cancel();
    _backendListener.cancel();
}

void SyncAccountCoordinator::clear()
{
    dropLinkTicket(false);
    _account = {};
}

// ---- Reads -----------------------------------------------------------------------------------

std::optional<QString> SyncAccountCoordinator::accountFingerprint() const
{
    const QString email = _account.email.value_or(QString());
    if (email.isEmpty())
        return std::nullopt;
    return AccountIdentityService::fingerprintForEmail(
        AccountIdentityService::normalizeEmail(email));
}

AccountSnapshot SyncAccountCoordinator::snapshot() const
{
    AccountSnapshot snapshot;
    // Signed in means having a user id, whereas the fingerprint depends on the e-mail. An account
    // with an id and no e-mail is therefore logged in without a fingerprint.
    snapshot.isLoggedIn = !_account.userId.value_or(QString()).isEmpty();
    snapshot.accountEmail = _account.email;
    snapshot.accountFingerprint = accountFingerprint();
    snapshot.accountLinkTicket = linkTicket();
    return snapshot;
}

std::optional<AccountLinkTicket> SyncAccountCoordinator::linkTicket() const
{
    // Checked against the clock as well as by the timer, so an expired ticket is refused even when
    // its timer has not fired yet.
    if (_linkTicket && !_linkTicket->isExpired(_scheduler.clock()))
        return _linkTicket;
    return std::nullopt;
}

bool SyncAccountCoordinator::_hasLocallyLinkedAccount() const
{
    return !_account.credentialHash && !_account.userId.value_or(QString()).isEmpty()
        && !_account.email.value_or(QString()).isEmpty();
}

// ---- Taking an account -----------------------------------------------------------------------

QCoro::Task<void> SyncAccountCoordinator::_adoptAccount(Account account, bool restartNetworking)
{
    const auto alive = _aliveGuard.token();
    _account = std::move(account);
    // Copies taken now: the account may change while a write waits.
    const Account stored = _account;
    co_await _storage.saveAccountUserId(stored.userId);
    if (!alive)
        co_return;
    co_await _storage.saveAccountEmail(stored.email);
    if (!alive)
        co_return;
    co_await _storage.saveAccountCredentialHash(stored.credentialHash);
    if (!alive)
        co_return;
    // Computed from the member, which was replaced before the first write, and not from the copy.
    // Identity and diagnostics thus follow the account that is current after the waits.
    co_await _context->setIdentityAccountFingerprint(accountFingerprint(), restartNetworking);
    if (!alive)
        co_return;
    if (const auto diagnostics = _context->diagnostics())
        co_await diagnostics->attachBackendIdentity(_account.email, _account.userId);
}

QCoro::Task<void> SyncAccountCoordinator::_applyBackendAccountState(BackendAccountState state)
{
    // An account linked through the device link outlives a backend without a session.
    if (!state.isLoggedIn && _hasLocallyLinkedAccount())
        co_return;
    const auto alive = _aliveGuard.token();
    // Kept for the comparison below, because _adoptAccount() overwrites the member before its
    // first wait.
    const Account previous = _account;
    // The credential hash stays unset: an account taken from the backend replaces a hash left by
    // an earlier link, in memory and in the store.
    Account next;
    next.userId = state.accountUserId;
    next.email = trimmedIfPresent(state.accountEmail);
    co_await _adoptAccount(std::move(next), true);
    if (!alive)
        co_return;
    // A backend that publishes the same id and e-mail again causes no further change notice from
    // here.
    if ((_account.userId != previous.userId || _account.email != previous.email)
        && !_context->isStopping())
        _context->emitChange();
}

QCoro::Task<void> SyncAccountCoordinator::signOut()
{
    const auto alive = _aliveGuard.token();
    dropLinkTicket(false);
    // A backend sign-in leaves the same fields as a device link, and the backend's signed-out
    // state leaves such an account in place: the local clearing runs after the backend's
    // sign-out too, whatever its outcome.
    std::exception_ptr backendFailure;
    if (_backend && _backend->isConfigured() && _backend->accountState().isLoggedIn) {
        try {
            co_await _backend->signOut();
        } catch (...) {
            // C++ does not allow co_await inside a handler, so the failure is kept and rethrown
            // once the local account has been cleared.
            backendFailure = std::current_exception();
        }
        if (!alive)
            co_return;
    }
    // An empty account puts none in all three fields and takes the fingerprint off the identity.
    // If this step throws, its exception is passed on instead of the backend's. Only a local is
    // used afterwards, so no alive check is needed.
    co_await _adoptAccount({}, true);
    if (backendFailure)
        std::rethrow_exception(backendFailure);
}

// ---- The device-link ticket ------------------------------------------------------------------

QCoro::Task<std::optional<AccountLinkTicket>> SyncAccountCoordinator::createLinkTicket()
{
    // The checks below come before anything is changed: a refusal sets the error text and leaves a
    // ticket already on offer in place.
    if (!_context->isRunning()) {
        _context->setError(QString::fromLatin1(kLinkNeedsSetup));
        co_return std::nullopt;
    }
    const std::optional<quint16> port = _context->linkPort();
    if (!port) {
        _context->setError(QString::fromLatin1(kLinkNetworkOffline));
        co_return std::nullopt;
    }
    const std::optional<QString> host = _context->linkHost();
    if (!host || host->isEmpty()) {
        _context->setError(QString::fromLatin1(kLinkNeedsWifi));
        co_return std::nullopt;
    }
    const DeviceIdentity identity = _context->localIdentity();
    AccountLinkTicket ticket;
    // Each ticket gets a new session id and secret. Approvals are compared with the current ticket
    // only, so creating one makes an earlier QR code useless.
    ticket.sessionId = CryptoUtils::eventId();
    ticket.secret = CryptoUtils::token();
    ticket.host = *host;
    ticket.port = *port;
    ticket.deviceId = identity.deviceId;
    ticket.displayName = identity.displayName;
    ticket.platform = identity.platform;
    ticket.certFingerprint = identity.certFingerprint;
    ticket.createdAtMs = _nowMs();
    ticket.expiresAtMs = ticket.createdAtMs + AccountLinkTicket::kLifetimeMs;
    _linkTicket = ticket;
    _scheduleLinkTicketExpiry();
    _context->setError(std::nullopt);
    _context->emitChange();
    co_return ticket;
}

void SyncAccountCoordinator::_scheduleLinkTicketExpiry()
{
    // The callback drops whatever ticket is on offer when it fires. Without this cancel, the timer
    // of a replaced ticket would drop its successor too early.
    _linkTicketExpiry.cancel();
    if (!_linkTicket)
        return;
    // With an expiry at 60000 and the clock at 45000, the timer is set for 15000 ms. At zero or
    // below, the ticket is dropped at once.
    const qint64 remainingMs = _linkTicket->expiresAtMs - _nowMs();
    if (remainingMs <= 0) {
        dropLinkTicket();
        return;
    }
    _linkTicketExpiry = _scheduler.schedule(remainingMs, [this] { dropLinkTicket(); });
}

void SyncAccountCoordinator::dropLinkTicket(bool emitChange)
{
    _linkTicketExpiry.cancel();
    // Noted before the reset, so that dropping twice publishes once at most.
    const bool hadTicket = _linkTicket.has_value();
    _linkTicket.reset();
    if (hadTicket && emitChange)
        _context->emitChange();
}

// ---- Approving a link ------------------------------------------------------------------------

QCoro::Task<void> SyncAccountCoordinator::onAccountLinkApprove(DeviceIdentity requester,
    QString sessionId, QString secret, QString accountEmail, std::optional<QString> accountUserId,
    std::optional<QString> credentialHash)
{
    const auto alive = _aliveGuard.token();
    // Only against the ticket on offer, never from this device itself.
    const auto ticket = linkTicket();
    if (!ticket)
        refuseLink(kLinkExpired);
    // Both comparisons are made before either result is used, and one message covers both, so the
    // requester does not learn which part was wrong.
    const bool sessionMatches
        = CryptoUtils::constantTimeEquals(QStringView(sessionId), QStringView(ticket->sessionId));
    const bool secretMatches
        = CryptoUtils::constantTimeEquals(QStringView(secret), QStringView(ticket->secret));
    if (!sessionMatches || !secretMatches)
        refuseLink(kLinkInvalidSession);
    if (requester.deviceId == _context->localIdentity().deviceId)
        refuseLink(kLinkToSelf);

    // The account the phone vouches for: its user id, or else the fingerprint of its e-mail
    // with the credential hash that proves it.
    const QString email = AccountIdentityService::normalizeEmail(accountEmail);
    const QString userId = accountUserId.value_or(QString()).trimmed();
    const QString hash = credentialHash.value_or(QString()).trimmed();
    // Needs an e-mail with an "@" and at least one of id and hash. Both were trimmed above, so an
    // empty id with a hash of blanks is refused.
    if (email.isEmpty() || !email.contains(u'@') || (userId.isEmpty() && hash.isEmpty()))
        refuseLink(kLinkInvalidAccount);
    Account linked;
    linked.email = email;
    // The user id wins: when a request has both, the hash is ignored and the account is stored
    // without one.
    if (!userId.isEmpty()) {
        linked.userId = userId;
    } else {
        linked.userId = AccountIdentityService::fingerprintForEmail(email);
        linked.credentialHash = hash;
    }
    try {
        // Dropped before the first wait, which makes the ticket single-use: a second approval
        // arriving while the account is being stored is refused as expired. A failed write does
        // not bring the ticket back, so the next attempt needs a new one.
        dropLinkTicket(false);
        // Passes false because restarting the networking now could cut off the answer to this very
        // request. The restart is spawned further down instead.
        co_await _adoptAccount(std::move(linked), false);
        if (!alive)
            co_return;
        co_await _context->markPeerAccount(
            requester.deviceId, AccountIdentityService::fingerprintForEmail(email));
    } catch (const SyncException &) {
        // Passed on unchanged; the handler below would keep only its text and lose its type.
        throw;
    } catch (const std::exception &failure) {
        // A store that refused a write: the phone learns that the link did not hold.
        throw HttpException(QString::fromUtf8(failure.what()));
    }
    if (!alive)
        co_return;
    // Spawned, not awaited, so that this method can finish and its answer can go out while the
    // delay runs.
    spawn(_restartNetworkingAfterApproval(),
        QStringLiteral("restarting the networking after a device link"));
    _context->setError(std::nullopt);
}

QCoro::Task<void> SyncAccountCoordinator::_restartNetworkingAfterApproval()
{
    // Needs a token of its own, as it goes on after the approval has returned and the coordinator
    // may be destroyed during the 150 ms.
    const auto alive = _aliveGuard.token();
    co_await delay(_scheduler, kRestartAfterLinkApprovalMs);
    if (!alive)
        co_return;
    co_await _context->restartNetworking();
}

} // namespace paxlume
