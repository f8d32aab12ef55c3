#pragma once

// The logic of the window-wide drop zone: the overlay flag (set while a drag is over the
// window) and what a drop does: before onboarding only a notice; else the sync section is
// selected, the dropped paths are staged, and the staged drafts are offered to a paired device
// through the target picker (or a notice says what is missing).

#include "features/dashboard/presentation/dashboard_notifier.h"

#include "core/async/alive_guard.h"
#include "core/domain/repositories/dashboard_repository.h"
#include "core/domain/repositories/sync_repository.h"
#include "core/domain/usecases/use_cases.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace paxlume {

class ScreenNavigator;

// Made in QML (AppGlobalFileDropzone), it takes its dependencies from the provider scope of its
// engine once complete, unless it was given them.
class AppGlobalFileDropzoneController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool dragActive READ dragActive NOTIFY dragActiveChanged)

public:
    // Sends the drafts to the chosen device.
    using SelectTarget = std::function<QCoro::Task<void>(QString deviceId)>;
    // The target picker on the root navigator; completes when its sheet has closed.
    using ShowTargetPicker = std::function<QCoro::Task<void>(DashboardSnapshot dashboard,
        QList<StagedLocalShare> drafts, SelectTarget select, SyncStateSnapshot syncState)>;

    struct Dependencies {
        std::shared_ptr<DashboardRepository> dashboard;
        std::shared_ptr<SyncRepository> sync;
        std::shared_ptr<StageLocalPaths> stageLocalPaths;
        std::shared_ptr<SendStagedFiles> sendStagedFiles;
        QPointer<DashboardNotifier> dashboardNotifier;
        // True while the window's root navigator exists.
        std::function<bool()> rootNavigatorAvailable;
        ShowTargetPicker showTargetPicker;
        // Completes at the end of the current frame.
        std::function<QCoro::Task<void>()> waitForFrameEnd;
        // Info toasts; AppNotification.info by default.
        std::function<void(const QString &)> showInfo;
    };

    explicit AppGlobalFileDropzoneController(QObject *parent = nullptr);
    AppGlobalFileDropzoneController(Dependencies dependencies, QObject *parent = nullptr);
    ~AppGlobalFileDropzoneController() override;

    void setDependencies(Dependencies dependencies);
    // The dependencies over a provider scope (and the window navigator of `engine`).
    static Dependencies dependenciesFrom(AppProviders &providers, QObject *engine);
    // The sync section's target picker on the navigator that `navigator` gives at each drop
    // (none: nothing opens).
    static ShowTargetPicker targetPickerOn(std::function<ScreenNavigator *()> navigator);
    bool hasDependencies() const { return bool(_deps.dashboard); }

    bool dragActive() const { return _dragActive; }

    Q_INVOKABLE void dragEntered();
    Q_INVOKABLE void dragExited();
    // A drop: the flag cleared, then the items handled (without waiting).
    Q_INVOKABLE void dropped(const QList<QUrl> &items);

    // What a drop does with its items; local files carry a path, any other URL is an item
    // without one.
    QCoro::Task<void> handleDroppedFiles(QList<QUrl> items);

    // "File ready. Pair a device to send it." / "<n> files ready. Pair a device to send them."
    static QString filesReadyText(qsizetype count);

    void classBegin() override { }
    void componentComplete() override;

Q_SIGNALS:
    void dragActiveChanged();
    // The handling of a drop ended (whatever it did).
    void dropHandled();

private:
    void _setDragActive(bool active);
    QCoro::Task<void> _handleDroppedFiles(QList<QUrl> items, AliveGuard::Token alive);

    Dependencies _deps;
    bool _dragActive = false;
    AliveGuard _alive; // declared last: tokens die first
};

} // namespace paxlume
