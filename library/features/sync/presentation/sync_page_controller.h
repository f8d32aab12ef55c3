#pragma once

// The sync page's controller, made by SyncPage.qml and destroyed with it. It keeps what the page
// shows beside the notifier's card lists (the three counts of "Nearby and trusted")
// and runs the page's flows:
// - the engine's last error (PageController::showLastError), shown once and then cleared; an
//   error already there when the page is made is not new to it;
// - a pending native share opens the target picker once per bundle key, at the end of the frame,
//   if the page still exists;
// - the file and folder panels, staging their paths and offering the staged files;
// - the target picker for a bundle, and the card actions;
// - the nearby tick: while the page exists the notifier takes the dashboard as it is now once a
//   second, so that a device that keeps advertising stays nearby and one that stopped drops out
//   (last-seen changes publish no snapshot of their own).
// Its listener, remembered share key and tick go with it; its flows check after every wait that
// it still exists.

#include "core/async/alive_guard.h"
#include "core/async/scheduler.h"
#include "core/presentation/controllers/page_controller.h"
#include "sync_notifier.h"
#include "sync_target_picker.h"

#include <QCoroTask>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace paxlume {

class SyncPageController : public PageController {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        paxlume::SyncNotifier *notifier READ notifier WRITE setNotifier NOTIFY notifierChanged)
    Q_PROPERTY(int trustedCount READ trustedCount NOTIFY viewChanged)
    Q_PROPERTY(int otherNearbyCount READ otherNearbyCount NOTIFY viewChanged)
    Q_PROPERTY(int connectedCount READ connectedCount NOTIFY viewChanged)

public:
    static constexpr qint64 kNearbyTickMs = 1'000;

    // Each one left empty takes the page's own: real timers, the window's navigator, toasts,
    // the next loop turn. Errors go through the page's error presenter (setErrorPresenter).
    struct Dependencies {
        SyncNotifier *notifier = nullptr;
        // The nearby tick, and the clock the picker reads.
        Scheduler *scheduler = nullptr;
        // The panel for several files (no filter): the chosen paths, none when cancelled.
        std::function<QCoro::Task<QStringList>()> pickFiles;
        // The folder panel: the chosen folder, none when cancelled.
        std::function<QCoro::Task<std::optional<QString>>()> pickFolder;
        // Opens the target picker sheet (SyncTargetPickerHost::present).
        std::function<QCoro::Task<std::optional<QString>>(SyncTargetPickerContent)> presentPicker;
        std::function<void(const QString &)> showInfo;
        // Runs work at the end of the current frame.
        std::function<void(std::function<void()>)> atEndOfFrame;
    };

    // For QML: starts once its notifier is set and the component is complete.
    explicit SyncPageController(QObject *parent = nullptr);
    // For C++: starts at once.
    explicit SyncPageController(Dependencies dependencies, QObject *parent = nullptr);
    ~SyncPageController() override;

    SyncNotifier *notifier() const { return _deps.notifier; }
    void setNotifier(SyncNotifier *notifier);
    int trustedCount() const;
    int otherNearbyCount() const;
    int connectedCount() const;

    const SyncState &state() const { return _deps.notifier->state(); }
    std::optional<QString> rememberedShareKey() const { return _rememberedShareKey; }
    // The picker host this page gives showSyncTargetPicker.
    SyncTargetPickerHost pickerHost() const;

    // The page's buttons.
    Q_INVOKABLE void sendFiles();
    Q_INVOKABLE void sendFolder();
    Q_INVOKABLE void sendClipboard();
    Q_INVOKABLE void approve(const QStringList &transferIds);
    Q_INVOKABLE void decline(const QStringList &transferIds);
    Q_INVOKABLE void chooseDevice(const QStringList &draftIds);
    Q_INVOKABLE void remove(const QStringList &draftIds);

    // The flows behind them.
    QCoro::Task<void> pickDesktopFiles();
    QCoro::Task<void> pickDesktopFolder();
    QCoro::Task<void> stageDesktopPaths(QStringList paths);
    QCoro::Task<void> showTargetPicker(QList<StagedLocalShare> drafts, SyncState state);
    // "Choose device" on the card of these drafts (looked up in the current state).
    QCoro::Task<void> chooseDeviceFor(QStringList draftIds);
    // "Remove" / "Remove all": one draft after another, each awaited.
    QCoro::Task<void> removeDrafts(QStringList draftIds);

    void componentComplete() override;

Q_SIGNALS:
    void notifierChanged();
    // The counts changed (a new state).
    void viewChanged();

private:
    void _start();
    void _onStateChanged();
    void _refreshView();
    void _checkPendingNativeShare();
    void _scheduleTick();
    QCoro::Task<QStringList> _panelFiles();
    QCoro::Task<std::optional<QString>> _panelFolder();

    Dependencies _deps;
    std::unique_ptr<QtScheduler> _ownScheduler;
    std::optional<QString> _rememberedShareKey;
    TimerHandle _tick;
    bool _complete = false;
    bool _started = false;
    AliveGuard _alive; // declared last: tokens die first
};

} // namespace paxlume
