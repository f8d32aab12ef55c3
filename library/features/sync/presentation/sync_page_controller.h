#pragma once

// What the sync page does beyond showing the state: the last-error listener (a new engine error
// shown once as an error toast, then cleared), a pending native share opening the target picker
// once per bundle, the file and folder panels and the staging after them, the target picker for a
// bundle, the card actions, and the nearby tick: while the page exists, the notifier takes the
// dashboard as it is now once a second, so that devices that keep advertising stay nearby and one
// that stopped drops out (last-seen changes publish no snapshot of their own).
//
// It lives exactly as long as the page: its listener, its remembered native-share key and its
// tick go with it, and work it started checks that it still exists after every wait.

#include "core/async/alive_guard.h"
#include "core/async/scheduler.h"
#include "sync_notifier.h"
#include "sync_target_picker.h"

#include <QCoroTask>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace paxlume {

// The view rows of the cards (maps for QML; "key" identifies a card across states).
QVariantMap syncApprovalRow(const SyncIncomingApproval &approval);
QVariantMap syncDraftRow(const SyncDraftBundle &bundle);

class SyncPageController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList approvals READ approvals NOTIFY viewChanged)
    Q_PROPERTY(QVariantList draftBundles READ draftBundles NOTIFY viewChanged)
    Q_PROPERTY(int trustedCount READ trustedCount NOTIFY viewChanged)
    Q_PROPERTY(int otherNearbyCount READ otherNearbyCount NOTIFY viewChanged)
    Q_PROPERTY(int connectedCount READ connectedCount NOTIFY viewChanged)

public:
    static constexpr qint64 kNearbyTickMs = 1'000;

    struct Dependencies {
        SyncNotifier *notifier = nullptr;
        // The nearby tick, and the clock the picker reads.
        Scheduler *scheduler = nullptr;
        // The panel for several files (no filter): the chosen paths, none when cancelled.
        std::function<QCoro::Task<QStringList>()> pickFiles;
        // The folder panel: the chosen folder, none when cancelled.
        std::function<QCoro::Task<std::optional<QString>>()> pickFolder;
        // Opens the target picker sheet over the window (SyncTargetPickerHost::present).
        std::function<QCoro::Task<std::optional<QString>>(SyncTargetPickerContent)> presentPicker;
        std::function<void(const QString &)> showInfo; // AppNotification::info by default
        std::function<void(const QString &)> showError; // AppNotification::error by default
        // Runs work at the end of the current frame; the next loop turn by default.
        std::function<void(std::function<void()>)> atEndOfFrame;
    };

    explicit SyncPageController(Dependencies dependencies, QObject *parent = nullptr);
    ~SyncPageController() override;

    const SyncState &state() const { return _deps.notifier->state(); }
    std::optional<QString> rememberedShareKey() const { return _rememberedShareKey; }

    // What the page shows: the card rows, and the three counts of "Nearby and trusted".
    QVariantList approvals() const;
    QVariantList draftBundles() const;
    int trustedCount() const;
    int otherNearbyCount() const;
    int connectedCount() const;

    QCoro::Task<void> pickDesktopFiles();
    QCoro::Task<void> pickDesktopFolder();
    QCoro::Task<void> stageDesktopPaths(QStringList paths);
    QCoro::Task<void> showTargetPicker(QList<StagedLocalShare> drafts, SyncState state);
    // "Choose device" on the card of these drafts (looked up in the current state).
    QCoro::Task<void> chooseDeviceFor(QStringList draftIds);
    // "Remove"/"Remove all": one draft after another, each awaited.
    QCoro::Task<void> removeDrafts(QStringList draftIds);

    // The picker host this page gives showSyncTargetPicker.
    SyncTargetPickerHost pickerHost() const;

Q_SIGNALS:
    // The page's view data changed (a new state).
    void viewChanged();

private:
    void _onStateChanged();
    void _checkPendingNativeShare();
    void _scheduleTick();

    Dependencies _deps;
    SyncState _lastState; // the state as the error listener last saw it
    std::optional<QString> _rememberedShareKey;
    TimerHandle _tick;
    AliveGuard _alive; // declared last: tokens die first
};

} // namespace paxlume
