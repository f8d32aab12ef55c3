/*
 * Keeps the state of the root view and ties it to the services around it. initState() subscribes
 * to the application's state, the onboarding flag, the updater and incoming links; a sign-in link
 * then runs through a chain of awaited steps that can end in a toast or a page pushed by the
 * navigator. dispose() and disposeAtExit() share _stopListening(), which cancels the subscriptions
 * and ends the alive tokens, so work that resumes later stops at its next test. Pending shares
 * come in separately, through a connection to the sync notifier.
 */
#include "app/paxlume_app_state.h"

#include "app/services/app_tray_service.h"
#include "core/async/later.h"
#include "core/async/spawn.h"
#include "core/logging.h"
#include "core/presentation/widgets/app_notification.h"
#include "core/services/app_backend_service.h"
#include "core/services/app_error_mapper.h"
#include "core/services/link_parameters.h"

#include <QGuiApplication>

#include <algorithm>
#include <array>

namespace paxlume {

namespace {

// Any of these makes the link a failed sign-in.
constexpr std::array kErrorKeys {"error_description", "error", "error_code"};
// At least one of these is needed to finish one.
constexpr std::array kSignInKeys {"code", "access_token", "refresh_token", "token_hash"};

template <std::size_t N>
bool hasAny(const QHash<QString, QString> &parameters, const std::array<const char *, N> &keys)
{
    return std::any_of(keys.begin(), keys.end(),
        [&parameters](const char *key) { return parameters.contains(QLatin1String(key)); });
}

// A failure of the busy-guarded handling still clears the flag, then goes on to the caller.
class BusyFlag {
public:
    BusyFlag(bool &flag, AliveGuard::Token alive)
        : _flag(flag)
        , _alive(std::move(alive))
    {
        _flag = true;
    }
    ~BusyFlag()
    {
        // The flag belongs to the state object, so it is written only while the token says that
        // object is still in use.
        if (_alive)
            _flag = false;
    }
    BusyFlag(const BusyFlag &) = delete;
    BusyFlag &operator=(const BusyFlag &) = delete;

private:
    bool &_flag;
    AliveGuard::Token _alive;
};

} // namespace

SignInLinkHandling SignInLinkHandling::over(std::shared_ptr<AppBackendService> backend)
{
    SignInLinkHandling handling;
    // Each function holds its own reference to the backend, which therefore lives at least as long
    // as this handling does.
    handling.completeSignInLink
        = [backend](QUrl link) { return backend->completeSignInLink(std::move(link)); };
    handling.finalizeVerifiedEmailSignIn
        = [backend] { return backend->finalizeVerifiedEmailSignIn(); };
    handling.accountEmail = [backend]() -> std::optional<QString> {
        const auto email = backend->accountState().accountEmail;
        if (!email || email->trimmed().isEmpty())
            return std::nullopt;
        return email->trimmed();
    };
    return handling;
}

PaxlumeAppState::PaxlumeAppState(Dependencies dependencies, QObject *parent)
    : QObject(parent)
    , _deps(std::move(dependencies))
{
    if (!_deps.showError)
        _deps.showError = [](const QString &message) { AppNotification::error(message); };
    if (!_deps.showSuccess)
        _deps.showSuccess = [](const QString &message) { AppNotification::success(message); };
    // Read at once, so the right home page is known before the first snapshot arrives; without a
    // repository it stays false.
    if (_deps.onboarding)
        _isOnboarded = _deps.onboarding->currentOnboarding().isOnboarded;
}

PaxlumeAppState::~PaxlumeAppState()
{
    QObject::disconnect(_lifecycleConnection);
}

void PaxlumeAppState::initState()
{
    if (_initialised || _disposed)
        return;
    _initialised = true;
    // The application's life cycle.
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        _lifecycleConnection = connect(application, &QGuiApplication::applicationStateChanged, this,
            &PaxlumeAppState::_onApplicationStateChanged);
    }
    if (_deps.onboarding) {
        _onboardingListener = _deps.onboarding->watchOnboarding().listen(
            [this](const OnboardingSnapshot &snapshot) {
                if (snapshot.isOnboarded == _isOnboarded)
                    return;
                _isOnboarded = snapshot.isOnboarded;
                Q_EMIT isOnboardedChanged();
            });
    }
    if (_deps.updates) {
        // The update checks, the tray's handler, the updater's configuration.
        _deps.updates->initState();
        if (_deps.tray) {
            // Weak, so the handler left with the tray does not keep the checks alive.
            std::weak_ptr<DesktopUpdateChecks> updates = _deps.updates;
            _deps.tray->setCheckForUpdatesHandler([updates] {
                if (const auto checks = updates.lock())
                    spawn(checks->handleManualDesktopUpdateCheck(),
                        QStringLiteral("manual update check"));
            });
        }
    }
    // Incoming links.
    spawn(_listenForAppLinks(), QStringLiteral("listen for app links"));
}

void PaxlumeAppState::rootItemCompleted()
{
    if (!_deps.updates)
        return;
    // The turn may come after disposal, so the callback carries a token and a weak pointer instead
    // of relying on this object.
    postLater([alive = _alive.token(), updates = std::weak_ptr(_deps.updates)] {
        const auto checks = updates.lock();
        if (!alive || !checks)
            return;
        spawn(checks->checkForAppUpdates(true), QStringLiteral("first update check"));
    });
}

void PaxlumeAppState::_onApplicationStateChanged(Qt::ApplicationState state)
{
    if (state != Qt::ApplicationActive || !_deps.updates || _disposed)
        return;
    // Not forced, so quick switches between windows are held back by the throttle.
    spawn(_deps.updates->checkForAppUpdates(false), QStringLiteral("update check on resume"));
}

void PaxlumeAppState::_stopListening()
{
    _disposed = true;
    QObject::disconnect(_lifecycleConnection);
    if (_deps.updates)
        _deps.updates->dispose();
    _linkListener.cancel();
    _onboardingListener.cancel();
    // Coroutines that are still waiting see their token end here and stop when they resume.
    _alive.markDisposed();
}

void PaxlumeAppState::disposeAtExit()
{
    // Sets the same flag as dispose(), so a dispose() after this returns early and starts no
    // disposals.
    if (!_disposed)
        _stopListening();
}

void PaxlumeAppState::dispose()
{
    if (_disposed)
        return;
    _stopListening();
    for (const auto &disposal : _deps.disposals) {
        if (disposal)
            spawn(disposal(), QStringLiteral("dispose a service"));
    }
}

void PaxlumeAppState::setWindowWidth(qreal width)
{
    if (qFuzzyCompare(width, _windowWidth))
        return;
    _windowWidth = width;
    Q_EMIT textScaleChanged();
}

qreal PaxlumeAppState::textScale() const
{
    return textScaleForWidth(_windowWidth);
}

qreal PaxlumeAppState::textScaleForWidth(qreal width)
{
    // At 360 wide the ratio 0.8 is raised to 0.85, 450 gives 1, and 900 is cut from 2 to 1.25.
    return std::clamp(width / kDesignWidth, kMinTextScale, kMaxTextScale);
}

void PaxlumeAppState::handlePendingNativeShare(const std::optional<PendingShareBundle> &previous,
    const std::optional<PendingShareBundle> &next)
{
    const auto nextKey = pendingNativeShareKey(next);
    if (!nextKey) {
        // Forgetting the key lets the same share count as new when it comes again.
        _lastPendingShareKey.reset();
        return;
    }
    // Other changes of the sync state carry the same share along and must not pull the window up
    // again.
    if (nextKey == pendingNativeShareKey(previous) || nextKey == _lastPendingShareKey)
        return;
    _lastPendingShareKey = nextKey;
    if (_navigator)
        _navigator->selectSyncSection();
    spawn(_deps.window.showMainWindow(), QStringLiteral("show the window for a share"));
}

bool PaxlumeAppState::matchesCallbackUri(const QUrl &link)
{
    static const QUrl callback(QString::fromLatin1(kCallbackLink));
    // The query and fragment play no part, so the link matches whatever parameters follow it, but
    // an added path such as /x makes it fail.
    return link.scheme() == callback.scheme() && link.host() == callback.host()
        && link.path() == callback.path();
}

QCoro::Task<void> PaxlumeAppState::_listenForAppLinks()
{
    if (!_deps.links)
        co_return;
    const auto alive = _alive.token();
    const std::shared_ptr<DeepLinkSource> links = _deps.links;
    try {
        const auto initial = co_await links->initialLink();
        if (!alive)
            co_return;
        if (initial)
            co_await handleIncomingAppLink(*initial);
    } catch (...) {
        // Swallowed here, so a failing launch link does not keep later links from being listened
        // to.
        qCDebug(lcShell) << "Paxlume could not handle the launch link.";
    }
    if (!alive)
        co_return;
    _linkListener = links->links().listen([this](const QString &link) {
        spawn(handleIncomingAppLink(link), QStringLiteral("handle an app link"));
    });
}

// By value, because the caller's string may be gone once the coroutine has suspended.
QCoro::Task<void> PaxlumeAppState::handleIncomingAppLink(QString link)
{
    const QUrl url(link);
    if (!url.isValid() || !matchesCallbackUri(url))
        co_return;
    co_await _handleAuthVerificationUri(url, link);
}

QCoro::Task<void> PaxlumeAppState::_handleAuthVerificationUri(QUrl link, QString text)
{
    // A link repeated right after itself is dropped, even if its first handling failed, since it
    // is remembered before any work. Only the last one is kept: when links A, B and A are handled
    // in turn, A runs twice.
    if (_verificationBusy || _lastHandledLink == text || _disposed)
        co_return;
    const auto alive = _alive.token();
    const BusyFlag busy(_verificationBusy, alive);
    _lastHandledLink = text;

    const auto parameters = linkParameters(link);
    // Errors go first: a link with both an error and a code counts as failed.
    if (hasAny(parameters, kErrorKeys)) {
        _deps.showError(AppErrorMapper::mapAuthRedirectError(link));
        co_return;
    }
    if (!hasAny(parameters, kSignInKeys))
        co_return;

    // The code exchange first, so that the refreshes below see its session.
    if (_deps.signIn.completeSignInLink)
        co_await _deps.signIn.completeSignInLink(link);
    if (!alive)
        co_return;
    bool signedIn = false;
    if (_deps.signIn.finalizeVerifiedEmailSignIn)
        signedIn = co_await _deps.signIn.finalizeVerifiedEmailSignIn();
    // The navigator is read after the waits, as it can be set or cleared meanwhile.
    if (!alive || !_navigator || !_navigator->hasState())
        co_return;

    // Read before popToFirst(), which would change the answer. After a sign-in, someone who had
    // pages open goes back to what lay beneath; otherwise the settings section is selected.
    const bool couldGoBack = _navigator->canPop();
    _navigator->popToFirst();
    if (signedIn) {
        if (!couldGoBack)
            _navigator->selectSettingsSection();
        co_await _navigator->refreshDiscovery();
        if (alive)
            _deps.showSuccess(QString::fromLatin1(kVerifiedSignedIn));
        co_return;
    }
    const auto email = _deps.signIn.accountEmail ? _deps.signIn.accountEmail() : std::nullopt;
    const QString notice = QString::fromLatin1(kVerifiedSignIn);
    co_await _navigator->pushSignInPage(email, notice);
}

QMetaObject::Connection watchPendingNativeShares(SyncNotifier &notifier, PaxlumeAppState &root)
{
    const auto pendingOf = [](const SyncState &state) -> std::optional<PendingShareBundle> {
        const std::optional<SyncDraftBundle> bundle = state.pendingNativeShareBundle();
        if (!bundle)
            return std::nullopt;
        return bundle->pendingShare();
    };
    // The signal carries only the replaced state, so the current one is read from the notifier. Qt
    // drops the connection when either object is destroyed, which keeps the captured references
    // valid.
    return QObject::connect(&notifier, &SyncNotifier::stateChanged, &root,
        [&notifier, &root, pendingOf](const SyncState &previous) {
            root.handlePendingNativeShare(pendingOf(previous), pendingOf(notifier.state()));
        });
}

} // namespace paxlume
