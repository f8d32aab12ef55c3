#pragma once

// The state of the root view (PaxlumeApp.qml): which home page shows (by the onboarded flag),
// the window-width text scale, the update checks of the root view, the sign-in verification
// link ("paxlume://auth-callback"), pending shares from the file manager (the sync section and
// the window are shown for a new one), and the disposal of the long-lived services when the view
// goes.
//
// The pages of the dashboard and the account screens are reached only through RootNavigator, and
// the pending share through handlePendingNativeShare(), which the sync screen's state feeds.

#include "app/desktop_update_checks.h"
#include "app/services/app_window_service.h"
#include "core/async/alive_guard.h"
#include "core/async/broadcast_stream.h"
#include "core/domain/repositories/onboarding_repository.h"
#include "core/presentation/navigation/root_navigator.h"
#include "core/services/deep_link_source.h"
#include "features/sync/presentation/sync_notifier.h"

#include <QCoroTask>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace paxlume {

class AppBackendService;
class AppTrayService;

// What the verification link needs of the account backend.
struct SignInLinkHandling {
    // Completes a PKCE sign-in from the link; false when it completed nothing.
    std::function<QCoro::Task<bool>(QUrl link)> completeSignInLink;
    // True once the account is signed in with a verified address (a few refreshes).
    std::function<QCoro::Task<bool>()> finalizeVerifiedEmailSignIn;
    // The account's e-mail address, if any.
    std::function<std::optional<QString>()> accountEmail;

    static SignInLinkHandling over(std::shared_ptr<AppBackendService> backend);
};

class PaxlumeAppState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by start-up.")
    Q_PROPERTY(bool isOnboarded READ isOnboarded NOTIFY isOnboardedChanged)
    Q_PROPERTY(qreal windowWidth READ windowWidth WRITE setWindowWidth NOTIFY textScaleChanged)
    Q_PROPERTY(qreal textScale READ textScale NOTIFY textScaleChanged)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(int themeAnimationMs READ themeAnimationMs CONSTANT)

public:
    static constexpr qreal kDesignWidth = 450;
    static constexpr qreal kMinTextScale = 0.85;
    static constexpr qreal kMaxTextScale = 1.25;
    static constexpr int kThemeAnimationMs = 200;
    static constexpr auto kCallbackLink = "paxlume://auth-callback";
    static constexpr auto kVerifiedSignedIn
        = "Your email has been verified. You are now signed in.";
    static constexpr auto kVerifiedSignIn = "Your email has been verified. Please sign in.";

    struct Dependencies {
        std::shared_ptr<OnboardingRepository> onboarding;
        AppWindowService window;
        // None: no update checks (tests of other matters).
        std::shared_ptr<DesktopUpdateChecks> updates;
        // None: no links.
        std::shared_ptr<DeepLinkSource> links;
        SignInLinkHandling signIn;
        // None: no tray (the tray is not given the update-check handler).
        AppTrayService *tray = nullptr;
        // Started, in order and without waiting, by dispose(): the tray, the backend, the
        // runtime, the single-instance service and diagnostics.
        std::vector<std::function<QCoro::Task<void>()>> disposals;
        // Toasts; AppNotification by default.
        std::function<void(const QString &)> showError;
        std::function<void(const QString &)> showSuccess;
    };

    explicit PaxlumeAppState(Dependencies dependencies, QObject *parent = nullptr);
    ~PaxlumeAppState() override;

    void setNavigator(RootNavigator *navigator) { _navigator = navigator; }

    // The root view's start: the life cycle observed, the update checks set up and given to the
    // tray, the updater configured, the links listened to.
    void initState();
    // The root view's end; once.
    void dispose();
    // The same without the services' disposals: for the end of the process, when the event loop
    // has stopped and a disposal could never finish.
    void disposeAtExit();
    bool isDisposed() const { return _disposed; }

    // The root item is complete: the forced update check runs one loop turn later (a hidden
    // window draws no frame to wait for).
    Q_INVOKABLE void rootItemCompleted();

    bool isOnboarded() const { return _isOnboarded; }
    qreal windowWidth() const { return _windowWidth; }
    void setWindowWidth(qreal width);
    qreal textScale() const;
    QString title() const { return QStringLiteral("Paxlume"); }
    int themeAnimationMs() const { return kThemeAnimationMs; }

    // The sync screen's state changed from `previous` to `next` (their pending native shares).
    void handlePendingNativeShare(const std::optional<PendingShareBundle> &previous,
        const std::optional<PendingShareBundle> &next);
    std::optional<QString> rememberedShareKey() const { return _lastPendingShareKey; }

    // One incoming link; only the sign-in callback is handled.
    QCoro::Task<void> handleIncomingAppLink(QString link);
    static bool matchesCallbackUri(const QUrl &link);
    bool isHandlingVerification() const { return _verificationBusy; }

    // The text scale for a window width (no user setting exists here: factor 1).
    static qreal textScaleForWidth(qreal width);

Q_SIGNALS:
    void isOnboardedChanged();
    void textScaleChanged();

private:
    void _stopListening();
    QCoro::Task<void> _listenForAppLinks();
    QCoro::Task<void> _handleAuthVerificationUri(QUrl link, QString text);
    void _onApplicationStateChanged(Qt::ApplicationState state);

    Dependencies _deps;
    RootNavigator *_navigator = nullptr;
    bool _isOnboarded = false;
    qreal _windowWidth = kDesignWidth;
    Subscription _onboardingListener;
    Subscription _linkListener;
    QMetaObject::Connection _lifecycleConnection;
    std::optional<QString> _lastHandledLink;
    bool _verificationBusy = false;
    std::optional<QString> _lastPendingShareKey;
    bool _initialised = false;
    bool _disposed = false;
    AliveGuard _alive; // declared last: tokens die first
};

// Tells the root view about pending native shares: every new sync state's pending bundle, beside
// the one of the state it replaced (PaxlumeAppState::handlePendingNativeShare).
QMetaObject::Connection watchPendingNativeShares(SyncNotifier &notifier, PaxlumeAppState &root);

} // namespace paxlume
