#pragma once

// The host program's delegate: its life cycle (launch, activation, deactivation, termination),
// the registry of the channels to the application library, the main window's presentation and
// the native tray. All host state hangs off this one object and lives on the main thread; work
// deferred to a later turn holds the delegate through a QPointer, so nothing runs once it is
// gone. There are no threads and no locks.

#include "channels/messenger.h"
#include "host/channel_registry.h"
#include "host/direct_transfer/direct_transfer_download_client.h"
#include "host/direct_transfer/direct_transfer_server.h"

#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QQuickView;

namespace paxlume::host {

class MainWindow;
class NativeTray;

// The application library's entry: takes the library's end of the channels and the main window
// (its QML engine and view), gives the object that owns the application.
using AppEntry = std::function<std::unique_ptr<QObject>(Messenger messenger, QQuickView &view)>;

// Linux has no Dock; the policy is kept as the state the share flow reads: regular while the
// window is shown, accessory while it is hidden.
enum class ActivationPolicy { regular, accessory };

struct HostDelegateOptions {
    // Ends the process's event loop; QCoreApplication::exit(0) when empty.
    std::function<void()> terminate;
    // Time between two attempts to present the window.
    std::chrono::milliseconds presentationRetryInterval {200};
    // Where the tray icon is looked for; NativeTray::defaultIconPaths() when empty.
    std::optional<QStringList> trayIconPaths;
    // Limits and time-outs of the direct-transfer server and download client.
    DirectTransferServerOptions directTransferServer;
    DirectTransferDownloadOptions directTransferDownloads;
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
    void applicationWillResignActive();
    void applicationWillTerminate();

    // Window presentation.
    void showMainWindow();
    void hideMainWindow();
    void requestMainWindowPresentation();
    void attemptPendingWindowPresentation(int attempt);
    bool isWindowPresentationPending() const { return _pendingWindowPresentationRequest; }
    ActivationPolicy activationPolicy() const { return _activationPolicy; }

    // Remembers that shares were queued for the library: "pending" is sent to its listener on
    // "paxlume/file_ingress_events" now, or once it listens, is configured or activated.
    void notePendingFileIngressEvent();
    void deliverOwedFileIngressEvent();

    // Asks the application to quit (the tray's "Quit", "terminateApp", a termination signal).
    void terminate();

    ChannelRegistry &channels() { return *_channels; }
    MainWindow &mainWindow() { return *_window; }
    NativeTray &tray() { return *_tray; }

private:
    void _addWindowMethods();
    void _addDirectTransferMethods();
    void _addEventRows();
    void _installAppLifecycleObservers();
    void _removeAppLifecycleObservers();
    void _onApplicationStateChanged(Qt::ApplicationState state);
    void _schedulePresentationAttempt(int attempt);

    // Steps that other native features fill in; each is called where the launch, the life cycle
    // or a channel row needs it.
    void _setupNotifications() { }
    void _reevaluateClipboardPoll() { }
    void _startNetworkMonitoringIfNeeded() { }
    void _stopNetworkMonitoring() { }
    void _registerServicesProviderIfNeeded() { }
    void _attemptPendingFinderSharePresentation(int /*attempt*/) { }
    void _closeDirectTransferServer();

    Options _options;
    ChannelLink _link;
    std::unique_ptr<ChannelRegistry> _channels;
    std::unique_ptr<MainWindow> _window;
    std::unique_ptr<NativeTray> _tray;
    std::unique_ptr<DirectTransferServer> _directTransferServer;
    std::unique_ptr<DirectTransferDownloadClient> _directTransferDownloads;
    // The application library; destroyed first, while the window and the channels still exist.
    std::unique_ptr<QObject> _app;

    bool _pendingFileIngressEvent = false;
    bool _pendingWindowPresentationRequest = false;
    ActivationPolicy _activationPolicy = ActivationPolicy::accessory;
    QMetaObject::Connection _applicationStateObserver;
    Qt::ApplicationState _applicationState = Qt::ApplicationInactive;
};

} // namespace paxlume::host
