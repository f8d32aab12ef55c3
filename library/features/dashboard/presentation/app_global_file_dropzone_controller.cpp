/*
 * Tracks whether a drag is over the window and turns a drop into staged drafts that are offered to
 * a paired device. The dependencies come either from setDependencies or, for an object made by
 * QML, from componentComplete, and drops before that are ignored. Each drop runs as its own
 * coroutine over the shared `_deps`; it carries a lifetime token and tests it after its waits,
 * because the controller may be destroyed meanwhile.
 */
#include "features/dashboard/presentation/app_global_file_dropzone_controller.h"

#include "features/dashboard/presentation/dashboard_texts.h"
#include "features/sync/presentation/sync_target_picker.h"
#include "features/sync/presentation/sync_texts.h"

#include "core/async/later.h"
#include "core/async/shared_future.h"
#include "core/async/spawn.h"
#include "core/presentation/navigation/screen_navigator.h"
#include "core/presentation/providers/app_providers.h"
#include "core/presentation/widgets/app_notification.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

namespace paxlume {

namespace {

// A frame that never comes (the window hidden meanwhile) holds a drop no longer than this.
constexpr int kFrameWaitLimitMs = 250;

// Completes once the window has drawn its next frame; at once without an exposed window.
QCoro::Task<void> waitForFrameEnd(QPointer<QQuickWindow> window)
{
    Completer<void> frameEnded;
    SharedFuture<void> future = frameEnded.future();
    if (window && window->isExposed()) {
        // The connections' context: whichever comes first ends the wait and removes the others.
        auto *context = new QObject();
        // Deleted later, not at once: this runs inside a slot call whose receiver is `context`.
        const auto end = [frameEnded, context] {
            frameEnded.complete();
            context->deleteLater();
        };
        QObject::connect(window, &QQuickWindow::frameSwapped, context, end);
        QObject::connect(window, &QObject::destroyed, context, end);
        QTimer::singleShot(kFrameWaitLimitMs, context, end);
        // An idle window swaps no frame by itself; without this request only the timer would end
        // the wait.
        window->update();
    } else {
        frameEnded.complete();
    }
    co_await future;
}

} // namespace

AppGlobalFileDropzoneController::AppGlobalFileDropzoneController(QObject *parent)
    : QObject(parent)
{
}

AppGlobalFileDropzoneController::AppGlobalFileDropzoneController(
    Dependencies dependencies, QObject *parent)
    : QObject(parent)
{
    setDependencies(std::move(dependencies));
}

AppGlobalFileDropzoneController::~AppGlobalFileDropzoneController() = default;

void AppGlobalFileDropzoneController::setDependencies(Dependencies dependencies)
{
    _deps = std::move(dependencies);
    // Empty hooks get a default here, so the drop handler can call these three unchecked.
    // `showTargetPicker` gets none and is tested before its use.
    if (!_deps.showInfo)
        _deps.showInfo = [](const QString &message) { AppNotification::info(message); };
    if (!_deps.rootNavigatorAvailable)
        _deps.rootNavigatorAvailable = [] { return false; };
    if (!_deps.waitForFrameEnd) {
        // The window is looked up at each wait, as the parent item may enter or change one later.
        // A parent that is no item, or an item without a window, gives null, and the wait ends at
        // once.
        _deps.waitForFrameEnd = [this] {
            const auto *zone = qobject_cast<QQuickItem *>(parent());
            return waitForFrameEnd(zone ? zone->window() : nullptr);
        };
    }
}

AppGlobalFileDropzoneController::Dependencies AppGlobalFileDropzoneController::dependenciesFrom(
    AppProviders &providers, QObject *engine)
{
    Dependencies deps;
    deps.dashboard = providers.dashboardRepository();
    deps.sync = providers.syncRepository();
    deps.stageLocalPaths = providers.stageLocalPaths();
    deps.sendStagedFiles = providers.sendStagedFiles();
    deps.dashboardNotifier = &dashboardNotifierProvider(providers);
    // The window's navigator of sheets is looked up at each drop: it may come or go.
    const QPointer<QObject> navigatorEngine = engine;
    const auto navigator
        = [navigatorEngine] { return ScreenNavigator::of(navigatorEngine.data()); };
    deps.rootNavigatorAvailable = [navigator] { return navigator() != nullptr; };
    deps.showTargetPicker = targetPickerOn(navigator);
    return deps;
}

AppGlobalFileDropzoneController::ShowTargetPicker AppGlobalFileDropzoneController::targetPickerOn(
    std::function<ScreenNavigator *()> navigator)
{
    return [navigator](DashboardSnapshot dashboard, QList<StagedLocalShare> drafts,
               SelectTarget select, SyncStateSnapshot syncState) {
        return showSyncTargetPicker(std::move(dashboard), std::move(drafts),
            syncTargetPickerHost(navigator()), std::move(select), std::move(syncState));
    };
}

void AppGlobalFileDropzoneController::componentComplete()
{
    // Only the dashboard repository is tested, so a set of dependencies given without one counts
    // as absent and is replaced here.
    if (hasDependencies())
        return;
    QObject *engine = qmlEngine(this);
    // An engine without a provider scope leaves the controller as it is: the drag flag works,
    // drops do nothing.
    if (AppProviders *providers = AppProviders::of(engine))
        setDependencies(dependenciesFrom(*providers, engine));
}

void AppGlobalFileDropzoneController::dragEntered()
{
    _setDragActive(true);
}

void AppGlobalFileDropzoneController::dragExited()
{
    _setDragActive(false);
}

void AppGlobalFileDropzoneController::dropped(const QList<QUrl> &items)
{
    // Cleared before the handling starts, since that may last until the target picker closes.
    _setDragActive(false);
    spawn(handleDroppedFiles(items), QStringLiteral("handle dropped files"));
}

QCoro::Task<void> AppGlobalFileDropzoneController::handleDroppedFiles(QList<QUrl> items)
{
    // The token is taken while the controller exists and travels as a parameter, so the coroutine
    // can test its own copy after `this` is gone.
    return _handleDroppedFiles(std::move(items), _alive.token());
}

QString AppGlobalFileDropzoneController::filesReadyText(qsizetype count)
{
    // The caller passes at least 1, as an empty list of drafts ends the drop earlier. 1 gives the
    // singular text, 3 puts "3" into the plural one.
    if (count == 1)
        return QString::fromUtf8(sync_texts::kFileReadyPairDevice);
    return QString::fromUtf8(sync_texts::kFilesReadyPairDevice).arg(count);
}

void AppGlobalFileDropzoneController::_setDragActive(bool active)
{
    // Repeated reports of the same state emit nothing, so bindings update only on a real change.
    if (_dragActive == active)
        return;
    _dragActive = active;
    Q_EMIT dragActiveChanged();
}

QCoro::Task<void> AppGlobalFileDropzoneController::_handleDroppedFiles(
    QList<QUrl> items, AliveGuard::Token alive)
{
    // An empty drop, or one before the dependencies are set, ends here without a notice or a
    // signal.
    if (items.isEmpty() || !hasDependencies())
        co_return;
    const DashboardSnapshot before = _deps.dashboard->currentDashboard();
    if (!before.isOnboarded) {
        _deps.showInfo(QString::fromUtf8(dashboard_texts::kFinishSetupFirst));
        Q_EMIT dropHandled();
        co_return;
    }

    if (_deps.dashboardNotifier)
        _deps.dashboardNotifier->selectSection(DashboardSection::sync);
    // Lets the window draw the newly selected section before the staging begins.
    co_await _deps.waitForFrameEnd();
    // No member may be touched after a wait until this test has passed.
    if (!alive)
        co_return;

    QStringList paths;
    // Items without a local path are left out: two files and a web link stage two paths.
    for (const QUrl &item : std::as_const(items)) {
        const QString path = item.isLocalFile() ? item.toLocalFile() : QString();
        if (!path.isEmpty())
            paths.append(path);
    }
    // An empty list is staged too: the engine then reports that it found nothing to send.
    const QList<StagedLocalShare> drafts = co_await _deps.stageLocalPaths->call(paths);
    if (!alive)
        co_return;
    if (drafts.isEmpty()) {
        Q_EMIT dropHandled();
        co_return;
    }

    // Read again, because peers may have been paired or removed during the waits since `before`.
    const DashboardSnapshot dashboard = _deps.dashboard->currentDashboard();
    // The order matters: without a paired device the notice asks for pairing, even if no picker
    // could be opened either.
    if (dashboard.peers.isEmpty()) {
        _deps.showInfo(filesReadyText(drafts.size()));
    } else if (!_deps.rootNavigatorAvailable() || !_deps.showTargetPicker) {
        _deps.showInfo(QString::fromUtf8(dashboard_texts::kOpenToChooseDevice));
    } else {
        QStringList draftIds;
        for (const StagedLocalShare &draft : drafts)
            draftIds.append(draft.draftId);
        // The callback owns the use case and the ids and does not capture `this`, so a choice made
        // after the controller is gone can still send.
        const std::shared_ptr<SendStagedFiles> send = _deps.sendStagedFiles;
        SelectTarget select = [send, draftIds](QString deviceId) {
            return send->call(draftIds, std::move(deviceId));
        };
        // Resumes when the picker's sheet has closed, so dropHandled comes after the choice.
        co_await _deps.showTargetPicker(
            dashboard, drafts, std::move(select), _deps.sync->currentSyncState());
        if (!alive)
            co_return;
    }
    Q_EMIT dropHandled();
}

} // namespace paxlume
