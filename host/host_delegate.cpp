/*
 * Wires the host's window, tray, native features and quit handling to the channels the application
 * library talks over. The constructor builds the features and fills the method tables and event
 * rows; launch() then creates the channels and runs the library's entry. Events and window
 * requests that come too early are kept as flags and tried again later, from
 * configureChannelsWhenReady() among others. Quit requests meet in requestQuit(), which asks the
 * library first and falls back on terminate(). Callbacks look up their sink at the moment of use,
 * so a listener may come and go.
 */
#include "host/host_delegate.h"

#include "channels/argument_reader.h"
#include "contract/host_channels.h"
#include "core/async/later.h"
#include "host/clipboard_monitor.h"
#include "host/desktop_notifications.h"
#include "host/desktop_updates.h"
#include "host/file_ingress/file_ingress.h"
#include "host/host_application.h"
#include "host/host_log.h"
#include "host/launch_at_login.h"
#include "host/main_window.h"
#include "host/native_tray.h"
#include "host/share/finder_share_flow.h"
#include "host/single_instance/single_instance.h"
#include "host/window_activation.h"
#include "packaging/app_icon.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <utility>

namespace paxlume::host {

// Members are initialised in the order the header declares them, so _options has to stay ahead of
// _queues, which reads its data folder, and _link ahead of _channels. The parameter is moved from
// at once; the body must use _options.
HostDelegate::HostDelegate(Options options, QObject *parent)
    : QObject(parent)
    , _options(std::move(options))
    , _channels(std::make_unique<ChannelRegistry>(_link.host()))
    , _window(std::make_unique<MainWindow>())
    , _queues(_options.dataFolder)
    , _appLinks([this] { return _channels->sink(channel::kAppLinkEvents); })
{
    NativeTray::Host trayHost {
        [this] { showMainWindow(); },
        [this] { requestQuit(QuitReason::tray); },
        [this] { return _channels->sink(channel::kTrayEvents); },
    };
    // Only an unset option falls back to the resource paths; a list that is set but empty is used
    // as it is.
    _tray = std::make_unique<NativeTray>(
        std::move(trayHost), _options.trayIconPaths.value_or(appIconResourcePaths()));

    // The tables are filled before launch() creates the channels. _addEventRows() goes last: its
    // callbacks reach _clipboard and _network, which _addNativeFeatures() makes.
    _addWindowMethods();
    _tray->addMethods(_channels->methods(channel::kTray));
    _addDirectTransferMethods();
    _addNativeFeatures();
    _addShareFeatures();
    _addEventRows();

    connect(_window.get(), &MainWindow::closeRequested, this, &HostDelegate::hideMainWindow);
    // Ctrl+Q quits as the tray's "Quit" does, so the application can be quit without a tray.
    connect(_window.get(), &MainWindow::quitRequested, this,
        [this] { requestQuit(QuitReason::shortcut); });
    connect(qApp, &QCoreApplication::aboutToQuit, this, &HostDelegate::applicationWillTerminate);
    // A filter on the application object sees the events of other objects too, so eventFilter()
    // has to check which one is watched. qApp must exist before the delegate is built.
    qApp->installEventFilter(this);

    // Started by requestQuit() and stopped by terminate(). When it runs out, the host ends without
    // waiting for the library any longer.
    _quitDeadline = new QTimer(this);
    _quitDeadline->setSingleShot(true);
    connect(_quitDeadline, &QTimer::timeout, this, [this] {
        qCWarning(lcHost) << "Paxlume application library did not finish quitting in time.";
        terminate();
    });
}

HostDelegate::~HostDelegate()
{
    // Disconnected first, so that a state change during the teardown cannot call into features
    // that are going away.
    _removeAppLifecycleObservers();
    // The application goes first, while the window and the channels it was given still exist.
    _app.reset();
}

void HostDelegate::_addNativeFeatures()
{
    // The second callback tells the monitor whether the application is active. The state handlers
    // call reevaluatePoll() whenever that answer changes.
    _clipboard = std::make_unique<ClipboardMonitor>(QGuiApplication::clipboard(),
        ClipboardMonitor::Host {
            [this] { return _channels->sink(channel::kClipboardEvents); },
            [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; },
        });
    _clipboard->addMethods(_channels->methods(channel::kClipboard));

    // The monitor gets no method table: its event row in _addEventRows() starts and stops it.
    _network = std::make_unique<NetworkMonitor>(
        _options.reachabilitySource ? _options.reachabilitySource : NetworkMonitor::systemSource(),
        [this] { return _channels->sink(channel::kNetworkEvents); });

    _notifications = std::make_unique<DesktopNotifications>(QDBusConnection::sessionBus(),
        DesktopNotifications::Host {
            [this] { return _channels->sink(channel::kNotificationActions); },
            [this](const QString &path) { _fileOpener.openSavedFile(path); },
        });
    _notifications->addMethods(_channels->methods(channel::kNotifications));

    _launchAtLogin = std::make_unique<LaunchAtLogin>(LaunchAtLogin::systemOptions());
    _launchAtLogin->addMethods(_channels->methods(channel::kStartup));

    _updates = std::make_unique<DesktopUpdates>(std::make_unique<AppcastReader>(),
        QString::fromLatin1(kVersion),
        [this](const QString &title, const QString &message, const QUrl &link) {
            host::showDesktopUpdateAlert(_window.get(), title, message, link);
        });
    _updates->addMethods(_channels->methods(channel::kDesktopUpdates));
}

void HostDelegate::_addShareFeatures()
{
    _fileIngress = std::make_unique<FileIngress>(_queues, QDBusConnection::sessionBus(),
        FileIngress::Host {
            [this] { requestMainWindowPresentation(); },
            [this]() -> QWindow * { return _window.get(); },
            [this](const QString &path) { return _fileOpener.openSavedFile(path); },
        });
    // _addDirectTransferMethods() has already put the transfer methods into this same table.
    _fileIngress->addMethods(_channels->methods(channel::kFileIngress));

    // These callbacks are the flow's way back into the delegate. They must all be set before the
    // move below, which hands them over.
    FinderShareFlow::Host flowHost;
    flowHost.channelsConfigured = [this] { return _channels->isCreated(); };
    flowHost.configureChannelsWhenReady = [this] { configureChannelsWhenReady(); };
    flowHost.requestTargets = [this] {
        return _channels->invoke(channel::kSharePanel, share_panel_channel::kGetFinderShareTargets);
    };
    // Lowering the flag also calls off a retry already on a timer:
    // attemptPendingWindowPresentation() checks it first and returns.
    flowHost.dropPendingWindowPresentation = [this] { _pendingWindowPresentationRequest = false; };
    flowHost.notifyPendingFileIngress
        = [this](bool openMainWindow) { notifyPendingFileIngress(openMainWindow); };
    flowHost.alert = [this](const QString &title, const QString &message) {
        showDesktopUpdateAlert(title, message);
    };
    // The file list is not used. The place comes from the pointer recorded in
    // handleLaunchRequest(), the last pointer position and the screens as they are at the time of
    // the call.
    flowHost.anchorFor = [this](const QList<QUrl> &) {
        return fixedFinderShareAnchor(
            _shareAnchor, ShareContextAnchor::lastPointerPosition(), ScreenLayout::current());
    };
    _shareFlow = std::make_unique<FinderShareFlow>(_queues, std::move(flowHost));
    _shareFlow->addMethods(_channels->methods(channel::kSharePanel));

    _appLinks.addMethods(_channels->methods(channel::kAppLinks));
}

void HostDelegate::showDesktopUpdateAlert(const QString &title, const QString &message)
{
    // The host:: prefix picks the free function. Without it, name lookup would stop at this
    // member, which takes no window, and the call would not compile.
    host::showDesktopUpdateAlert(_window.get(), title, message);
}

void HostDelegate::launch(const AppEntry &entry)
{
    _notifications->setupNotifications();

    // The library runs with every channel already in place.
    _channels->create();
    // With an empty entry _app stays null and the host runs without a library.
    if (entry)
        _app = entry(_link.library(), *_window);

    // Comes after the entry, so a window the library showed while starting is hidden again.
    hideMainWindow();
    _installAppLifecycleObservers();
    _clipboard->reevaluatePoll();

    // Runs on a later turn of the loop, after launch() has returned. A window request that was
    // waiting before the hide above is taken up again here.
    postLater([self = QPointer(this)] {
        if (!self)
            return;
        self->_registerServicesProviderIfNeeded();
        self->configureChannelsWhenReady();
        self->_shareFlow->attemptPendingFinderSharePresentation(0);
    });
}

void HostDelegate::configureChannelsWhenReady()
{
    // The channels come first because the steps below send through them. The owed event and the
    // window attempt each return at once when their flag is down, so repeated calls do no harm.
    _channels->create();
    deliverOwedFileIngressEvent();
    _shareFlow->attemptPendingFinderSharePresentation(0);
    attemptPendingWindowPresentation(0);
}

// -- Life cycle -----------------------------------------------------------------------------------

void HostDelegate::_installAppLifecycleObservers()
{
    // A live connection means the observers are in place; a second one would run the handler twice
    // for each change.
    if (_applicationStateObserver)
        return;
    // Recorded before connecting, so the first change is compared with the real state. If the
    // application is already active here, a change to inactive counts as a deactivation.
    _applicationState = QGuiApplication::applicationState();
    _applicationStateObserver = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
        &HostDelegate::_onApplicationStateChanged);
}

void HostDelegate::_removeAppLifecycleObservers()
{
    // Runs from both applicationWillTerminate() and the destructor. Disconnecting an empty
    // connection does nothing, so the second call has no effect.
    disconnect(_applicationStateObserver);
    _applicationStateObserver = {};
}

void HostDelegate::_onApplicationStateChanged(Qt::ApplicationState state)
{
    // Only crossings of the active state count. Going from active to inactive and then to hidden
    // re-evaluates the clipboard poll once, at the first step; the second step does nothing.
    const bool wasActive = _applicationState == Qt::ApplicationActive;
    _applicationState = state;
    if (state == Qt::ApplicationActive && !wasActive)
        applicationDidBecomeActive();
    else if (state != Qt::ApplicationActive && wasActive)
        _clipboard->reevaluatePoll();
}

void HostDelegate::applicationDidBecomeActive()
{
    configureChannelsWhenReady();
    _clipboard->reevaluatePoll();
    deliverOwedFileIngressEvent();
    attemptPendingWindowPresentation(0);
}

void HostDelegate::applicationWillTerminate()
{
    // aboutToQuit arrives when the event loop ends, ahead of the delegate's destructor, so the
    // tray icon and the server are shut down here and do not wait for it.
    _removeAppLifecycleObservers();
    _tray->destroyTray();
    _directTransferServer->close();
}

namespace {

QString quitReasonText(QuitReason reason)
{
    // There is no default case, so a compiler can warn when a new reason is not handled. The empty
    // text below serves only a value outside the enum.
    switch (reason) {
    case QuitReason::shortcut:
        return quit_requests_channel::kShortcut;
    case QuitReason::tray:
        return quit_requests_channel::kTray;
    case QuitReason::signal:
        return quit_requests_channel::kSignal;
    case QuitReason::session:
        return quit_requests_channel::kSession;
    }
    return {};
}

} // namespace

bool HostDelegate::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == qApp && event->type() == QEvent::Quit) {
        // Not Qt's own quit: it would first ask the main window to close, which only hides it.
        requestQuit(QuitReason::session);
        // Returning true consumes the event, so Qt's own handling of it never runs. The loop ends
        // later, through terminate().
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void HostDelegate::requestQuit(QuitReason reason)
{
    // exchange() gives the old value, so only the first request passes. A second Ctrl+Q is
    // dropped, while SIGTERM after Ctrl+Q terminates at once, although it is the first signal.
    if (std::exchange(_quitRequested, true)) {
        // A second signal is someone who will not wait.
        if (reason == QuitReason::signal)
            terminate();
        return;
    }
    const QString text = quitReasonText(reason);
    // send() fails when the library is not listening; nobody could then answer with a terminate
    // request, so the host does not wait.
    if (!_channels->send(channel::kQuitRequests, text)) {
        qCInfo(lcHost).noquote() << QStringLiteral("Paxlume quits (%1).").arg(text);
        terminate();
        return;
    }
    qCInfo(lcHost).noquote()
        << QStringLiteral("Paxlume asked the application library to quit (%1).").arg(text);
    // With the default options the library has 5000 ms to ask for termination. Its request reaches
    // terminate(), which stops this timer.
    _quitDeadline->start(_options.quitDeadline);
}

void HostDelegate::terminate()
{
    // Stopped first, so the deadline cannot call terminate() a second time while the loop is
    // ending.
    _quitDeadline->stop();
    if (_options.terminate) {
        _options.terminate();
        return;
    }
    // Not quit(): that first asks every visible window to close, which the main window refuses.
    QCoreApplication::exit(0);
}

// -- Channels -------------------------------------------------------------------------------------

void HostDelegate::_addWindowMethods()
{
    // The handlers below answer first and do the lasting work on a later turn, except for hiding,
    // which is done before its reply.
    auto &table = _channels->methods(channel::kWindow);
    table.add(
        window_channel::kShowMainWindow, [this](const QVariant &arguments, MethodReply reply) {
            // Integers only; anything else, and anything below 1, means at once. Clamped to what a
            // timer can wait.
            const qint64 delayMs = std::clamp<qint64>(
                ArgumentReader(arguments).integer(window_channel::kDelayMs).value_or(0), 0,
                std::numeric_limits<int>::max());
            // By now the delay is in range: -5 has become 0, 250 stays 250, and 3000000000 has
            // become 2147483647.
            reply.success();
            // Behind the reply, so the library has its answer before the window shows.
            postLater([self = QPointer(this), delayMs] {
                if (!self)
                    return;
                if (delayMs == 0) {
                    self->requestMainWindowPresentation();
                    return;
                }
                // The delegate is the timer's context object, so Qt drops the call when the
                // delegate is destroyed. That is why the lambda can hold a plain pointer.
                QTimer::singleShot(std::chrono::milliseconds(delayMs), Qt::PreciseTimer,
                    self.data(),
                    [delegate = self.data()] { delegate->requestMainWindowPresentation(); });
            });
        });
    table.add(window_channel::kHideMainWindow, [this](const QVariant &, MethodReply reply) {
        hideMainWindow();
        reply.success();
    });
    table.add(window_channel::kTerminateApp, [this](const QVariant &, MethodReply reply) {
        qCInfo(lcHost) << "Paxlume terminates at the library's request.";
        // The reply goes out before the termination is posted; ending the loop first could leave
        // the library without its answer.
        reply.success();
        postLater([self = QPointer(this)] {
            if (self)
                self->terminate();
        });
    });
}

void HostDelegate::_addDirectTransferMethods()
{
    _directTransferServer = std::make_unique<DirectTransferServer>(_options.directTransferServer);
    _directTransferDownloads = std::make_unique<DirectTransferDownloadClient>(
        [this](const QVariantMap &event) {
            // The result of send() is not looked at, so an event with no listener is lost. Unlike
            // the pending file-ingress event, it is not kept for later.
            _channels->send(channel::kFileIngressReceiveEvents, event);
        },
        _options.directTransferDownloads);
    auto &table = _channels->methods(channel::kFileIngress);
    _directTransferServer->addMethods(table);
    _directTransferDownloads->addMethods(table);
}

void HostDelegate::_addEventRows()
{
    // In each row the first callback goes with the start of listening and the second with its end.
    // The clipboard needs the same re-evaluation for both, and file ingress has nothing to do at
    // the end.
    _channels->setEventRow(channel::kClipboardEvents,
        {[this] { _clipboard->reevaluatePoll(); }, [this] { _clipboard->reevaluatePoll(); }});
    _channels->setEventRow(
        channel::kFileIngressEvents, {[this] { deliverOwedFileIngressEvent(); }, {}});
    _channels->setEventRow(channel::kNetworkEvents,
        {[this] { _network->startMonitoringIfNeeded(); }, [this] { _network->stopMonitoring(); }});
    _channels->setEventRow(channel::kAppLinkEvents, _appLinks.eventRow());
}

// -- Requests of other starts ---------------------------------------------------------------------

void HostDelegate::_registerServicesProviderIfNeeded()
{
    if (!_pendingServiceProviderRegistration)
        return;
    _pendingServiceProviderRegistration = false;
    qCDebug(lcHost) << "Paxlume service provider registered.";
}

void HostDelegate::adoptInstanceServer(std::unique_ptr<SingleInstanceServer> server)
{
    // A server adopted earlier is destroyed here, and its connection goes with it. A null server
    // leaves the delegate without one.
    _instanceServer = std::move(server);
    if (!_instanceServer)
        return;
    connect(_instanceServer.get(), &SingleInstanceServer::requestReceived, this,
        [this](const LaunchRequest &request) { handleLaunchRequest(request, true); });
}

void HostDelegate::handleLaunchRequest(const LaunchRequest &request, bool fromAnotherStart)
{
    if (!request.paths.isEmpty()) {
        // The pointer is where the user just chose "Send with Paxlume".
        if (const auto pointer = ShareContextAnchor::pointerPosition())
            _shareAnchor.record(*pointer);
        // All paths of one start go to the flow in a single call, as one share.
        QList<QUrl> urls;
        for (const auto &path : request.paths)
            urls.append(QUrl::fromLocalFile(path));
        _shareFlow->sendFiles(urls, request.activationToken);
    }
    // This process's first link is the one it was started with; every other is a later link.
    for (qsizetype i = 0; i < request.links.size(); ++i) {
        if (!fromAnotherStart && i == 0)
            _appLinks.setInitialLink(request.links[i]);
        else
            _appLinks.deliver(request.links[i]);
    }
    // A desktop without a tray reaches the window by starting Paxlume again; that start's
    // activation token lets the window take the focus.
    if (fromAnotherStart && request.isPlainLaunch()) {
        // Stored before the request, since showMainWindow() may run inside it and use the token
        // up. A later start's token replaces one still waiting.
        _activationToken = request.activationToken;
        requestMainWindowPresentation();
    }
}

void HostDelegate::notifyPendingFileIngress(bool openMainWindow)
{
    qCInfo(lcHost) << "Paxlume queued pending file ingress event.";
    notePendingFileIngressEvent();
    if (openMainWindow)
        requestMainWindowPresentation();
}

void HostDelegate::notePendingFileIngressEvent()
{
    // One flag stands for any number of queued shares: three notes before the library listens lead
    // to a single event.
    _pendingFileIngressEvent = true;
    deliverOwedFileIngressEvent();
}

void HostDelegate::deliverOwedFileIngressEvent()
{
    if (!_pendingFileIngressEvent || !_channels->sink(channel::kFileIngressEvents))
        return;
    // Lowered before sending, so a call that comes back here during send() does not send the event
    // again.
    _pendingFileIngressEvent = false;
    qCDebug(lcHost)
        << "Paxlume emitting the pending file-ingress event to the application library.";
    _channels->send(channel::kFileIngressEvents, file_ingress_channel::kPendingEvent);
}

// -- Window presentation --------------------------------------------------------------------------

void HostDelegate::showMainWindow()
{
    if (!_window->isReady()) {
        // Only the flag is set, and no retry is scheduled here. When
        // attemptPendingWindowPresentation() is the caller it does the scheduling; otherwise the
        // next configuration or activation picks the flag up.
        _pendingWindowPresentationRequest = true;
        qCDebug(lcHost) << "Paxlume showMainWindow deferred because main window is not ready yet.";
        return;
    }
    // Only the minimised bit is cleared, so a window that was also maximised comes back maximised.
    if (_window->windowStates() & Qt::WindowMinimized)
        _window->setWindowStates(_window->windowStates() & ~Qt::WindowMinimized);
    _window->show();
    _window->raise();
    // exchange() empties the stored token, so it serves one presentation; the next one without a
    // new token uses requestActivate().
    if (const auto token = std::exchange(_activationToken, std::nullopt))
        activateWithToken(*_window, *token);
    else
        _window->requestActivate();
    qCDebug(lcHost) << "Paxlume requested main window presentation.";
}

void HostDelegate::hideMainWindow()
{
    // The pending flag is left alone, so a request that is still waiting survives the hide in
    // launch().
    _window->hide();
}

void HostDelegate::requestMainWindowPresentation()
{
    _pendingWindowPresentationRequest = true;
    attemptPendingWindowPresentation(0);
}

void HostDelegate::attemptPendingWindowPresentation(int attempt)
{
    // A lowered flag ends the series: the window was shown, the request was dropped or the
    // attempts ran out.
    if (!_pendingWindowPresentationRequest)
        return;
    // Attempts 0 to 99 schedule the next one and attempt 100 gives up. At the default 200 ms
    // between attempts, that is about 20 seconds of waiting.
    if (!_window->isReady()) {
        if (attempt < kLastPresentationAttempt) {
            _schedulePresentationAttempt(attempt + 1);
            return;
        }
        qCWarning(lcHost) << "Paxlume failed to present the main window before timing out.";
        // Lowering the flag makes later configurations and activations leave the window alone
        // until someone asks for it again.
        _pendingWindowPresentationRequest = false;
        return;
    }
    showMainWindow();
    // The window's own state decides, not the call to show(): a window that is still not visible
    // goes through the same retries as one that was not ready.
    if (_window->isVisible()) {
        _pendingWindowPresentationRequest = false;
        return;
    }
    if (attempt < kLastPresentationAttempt) {
        _schedulePresentationAttempt(attempt + 1);
        return;
    }
    qCWarning(lcHost) << "Paxlume failed to make the main window visible before timing out.";
    _pendingWindowPresentationRequest = false;
}

void HostDelegate::_schedulePresentationAttempt(int attempt)
{
    // A single-shot timer carries the attempt number along, so the count lives in the series and
    // not in a member.
    QTimer::singleShot(_options.presentationRetryInterval, this, [self = QPointer(this), attempt] {
        if (self)
            self->attemptPendingWindowPresentation(attempt);
    });
}

} // namespace paxlume::host
