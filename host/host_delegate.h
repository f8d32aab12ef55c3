#pragma once

// The host program's delegate: its life cycle (launch, activation, deactivation, termination),
// the registry of the channels to the application library, the main window's presentation and
// the native tray. All host state hangs off this one object and lives on the main thread; work
// deferred to a later turn holds the delegate through a QPointer, so nothing runs once it is
// gone. There are no threads and no locks.

#include "channels/messenger.h"
#include "host/app_links.h"
#include "host/channel_registry.h"
#include "host/direct_transfer/direct_transfer_download_client.h"
#include "host/direct_transfer/direct_transfer_server.h"
#include "host/file_ingress/pending_share_queue.h"
#include "host/file_opener.h"
#include "host/network_monitor.h"
#include "host/share/finder_share_anchor.h"
#include "host/single_instance/launch_request.h"

#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QQuickView;
class QTimer;

namespace paxlume::host {

class ClipboardMonitor;
class DesktopNotifications;
class DesktopUpdates;
class FileIngress;
class FinderShareFlow;
class LaunchAtLogin;
class SingleInstanceServer;
class MainWindow;
class NativeTray;

// The application library's entry: takes the library's end of the channels and the main window
// (its QML engine and view), gives the object that owns the application.
using AppEntry = std::function<std::unique_ptr<QObject>(Messenger messenger, QQuickView &view)>;

// Why the host asks the application to quit; sent to the library as text.
enum class QuitReason { shortcut, tray, signal, session };

struct HostDelegateOptions {
    // Ends the process's event loop; QCoreApplication::exit(0) when empty.
    std::function<void()> terminate;
    // Time between two attempts to present the window.
    std::chrono::milliseconds presentationRetryInterval {200};
    // Where the tray icon is looked for; appIconResourcePaths() when empty.
    std::optional<QStringList> trayIconPaths;
    // Limits and time-outs of the direct-transfer server and download client.
    DirectTransferServerOptions directTransferServer;
    DirectTransferDownloadOptions directTransferDownloads;
    // How long the library's ordered quit may take before the host ends the process itself:
    // above the quit's own bounds (0.5 s and 2 s) and the channel round trips.
    std::chrono::milliseconds quitDeadline {5000};
    // Where network reachability comes from; QNetworkInformation when empty.
    NetworkMonitor::SourceFactory reachabilitySource;
    // The application's data folder, which holds the pending-share queues; AppDataLocation
    // when empty.
    QString dataFolder;
};

class HostDelegate : public QObject {
    Q_OBJECT

public:
    using Options = HostDelegateOptions;

    // The last attempt of one presentation series (attempts 0 to 100, 0.2 s apart).
    static constexpr int kLastPresentationAttempt = 100;

    explicit HostDelegate(Options options = {}, QObject *parent = nullptr);
    ~HostDelegate() override;

    // Launches the host: notification set-up; the channels, then the library's entry with the
    // library's messenger and the main window; the window hidden; the life-cycle observers; the
    // clipboard poll re-evaluated; on the next turn the service provider, the owed channel work
    // and the pending share attempt.
    void launch(const AppEntry &entry);

    // Creates the channels the first time, then delivers owed work: an owed "pending" on
    // "paxlume/file_ingress_events", the pending share attempt and the pending window attempt.
    void configureChannelsWhenReady();

    // Life-cycle callbacks (applicationStateChanged and aboutToQuit call them).
    void applicationDidBecomeActive();
    void applicationWillTerminate();

    // Window presentation.
    void showMainWindow();
    void hideMainWindow();
    void requestMainWindowPresentation();
    void attemptPendingWindowPresentation(int attempt);
    bool isWindowPresentationPending() const { return _pendingWindowPresentationRequest; }

    // Remembers that shares were queued for the library: "pending" is sent to its listener on
    // "paxlume/file_ingress_events" now, or once it listens, is configured or activated.
    void notePendingFileIngressEvent();
    void deliverOwedFileIngressEvent();

    // Every way of quitting (Ctrl+Q, the host tray's "Quit", SIGTERM and SIGINT, the session's
    // end) comes here: the library runs its ordered quit (the engine shut down, its stores
    // flushed) and then asks the host to terminate. Without the library listening the host
    // terminates at once; when the library has not asked within the quit deadline, or a second
    // signal arrives, it terminates all the same.
    void requestQuit(QuitReason reason);
    bool isQuitRequested() const { return _quitRequested; }
    // Ends the process's event loop ("terminateApp", or as above).
    void terminate();

    // What a start of `paxlume` asked for: files open the share panel, links go to the library,
    // and a plain start of a second `paxlume` shows the window. Called before launch() with this
    // process's own request, and for every request a later start hands over.
    void handleLaunchRequest(const LaunchRequest &request, bool fromAnotherStart);
    // The socket later starts hand their requests to; kept for the life of the delegate.
    void adoptInstanceServer(std::unique_ptr<SingleInstanceServer> server);

    // "pending" now or once the library listens, and the main window when asked.
    void notifyPendingFileIngress(bool openMainWindow);

    ChannelRegistry &channels() { return *_channels; }
    MainWindow &mainWindow() { return *_window; }
    NativeTray &tray() { return *_tray; }
    ClipboardMonitor &clipboard() { return *_clipboard; }
    NetworkMonitor &networkMonitor() { return *_network; }
    // Opens received files (notification clicks, "openSavedFile").
    const FileOpener &fileOpener() const { return _fileOpener; }
    // The update check's alert, above the main window while it is shown.
    void showDesktopUpdateAlert(const QString &title, const QString &message);
    FinderShareFlow &shareFlow() { return *_shareFlow; }
    FileIngress &fileIngress() { return *_fileIngress; }
    const PendingShareQueues &pendingShareQueues() const { return _queues; }

protected:
    // The session manager's quit (and any QCoreApplication::quit) arrives as QEvent::Quit.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _addWindowMethods();
    void _addDirectTransferMethods();
    void _addEventRows();
    void _installAppLifecycleObservers();
    void _removeAppLifecycleObservers();
    void _onApplicationStateChanged(Qt::ApplicationState state);
    void _schedulePresentationAttempt(int attempt);

    // The native features and the share flow, added at construction; the services provider's
    // registration, once after launch.
    void _addNativeFeatures();
    void _registerServicesProviderIfNeeded();
    void _addShareFeatures();

    Options _options;
    ChannelLink _link;
    std::unique_ptr<ChannelRegistry> _channels;
    std::unique_ptr<MainWindow> _window;
    std::unique_ptr<NativeTray> _tray;
    std::unique_ptr<DirectTransferServer> _directTransferServer;
    std::unique_ptr<DirectTransferDownloadClient> _directTransferDownloads;
    FileOpener _fileOpener;
    std::unique_ptr<ClipboardMonitor> _clipboard;
    std::unique_ptr<NetworkMonitor> _network;
    std::unique_ptr<DesktopNotifications> _notifications;
    std::unique_ptr<LaunchAtLogin> _launchAtLogin;
    std::unique_ptr<DesktopUpdates> _updates;
    PendingShareQueues _queues;
    std::unique_ptr<FileIngress> _fileIngress;
    ShareContextAnchor _shareAnchor;
    std::unique_ptr<FinderShareFlow> _shareFlow;
    AppLinks _appLinks;
    std::unique_ptr<SingleInstanceServer> _instanceServer;
    // The application library; destroyed first, while the window and the channels still exist.
    std::unique_ptr<QObject> _app;

    // The activation token of the start that asked for the window, used by its presentation.
    std::optional<QString> _activationToken;
    bool _quitRequested = false;
    QTimer *_quitDeadline = nullptr;
    bool _pendingFileIngressEvent = false;
    bool _pendingServiceProviderRegistration = true;
    bool _pendingWindowPresentationRequest = false;
    QMetaObject::Connection _applicationStateObserver;
    Qt::ApplicationState _applicationState = Qt::ApplicationInactive;
};

} // namespace paxlume::host
