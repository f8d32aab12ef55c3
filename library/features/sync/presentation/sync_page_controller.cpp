/*
 * Runs the sync page's flows: choosing files or a folder, staging them, offering a target device
 * and answering the cards' buttons. _start waits until a notifier is set and the component is
 * complete, fills in the missing dependencies, then connects to stateChanged and arms the tick.
 * From then on each published state refreshes the counts, passes on the engine's last error and
 * looks for a pending share. The flows take what they need into locals before a wait and test an
 * alive token before using the page again.
 */
#include "sync_page_controller.h"

#include "core/async/later.h"
#include "core/logging.h"
#include "core/presentation/navigation/screen_navigator.h"
#include "core/presentation/widgets/app_notification.h"
#include "sync_texts.h"

namespace paxlume {

namespace {

QString pageText(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

} // namespace

SyncPageController::SyncPageController(QObject *parent)
    : PageController(parent)
{
}

SyncPageController::SyncPageController(Dependencies dependencies, QObject *parent)
    : SyncPageController(parent)
{
    _deps = std::move(dependencies);
    // No QML engine calls componentComplete for a page made from C++, so the flag is set by hand.
    // Without a notifier in the dependencies, _start still waits for setNotifier.
    _complete = true;
    _start();
}

SyncPageController::~SyncPageController() = default;

// Until _start has run the notifier may be replaced. Afterwards the connection and the flows are
// tied to it, so a different one is refused with a warning.
void SyncPageController::setNotifier(SyncNotifier *notifier)
{
    if (_deps.notifier == notifier)
        return;
    if (_started) {
        qCWarning(lcShell) << "SyncPageController: the notifier is set once";
        return;
    }
    _deps.notifier = notifier;
    Q_EMIT notifierChanged();
    _start();
}

void SyncPageController::componentComplete()
{
    PageController::componentComplete();
    _complete = true;
    _start();
}

// Called from each place that can supply the last missing condition, so the order of setNotifier
// and componentComplete does not matter; _started keeps it to one run.
void SyncPageController::_start()
{
    if (_started || !_complete || !_deps.notifier)
        return;
    _started = true;
    if (!_deps.scheduler) {
        _ownScheduler = std::make_unique<QtScheduler>();
        _deps.scheduler = _ownScheduler.get();
    }
    if (!_deps.pickFiles)
        _deps.pickFiles = [this] { return _panelFiles(); };
    if (!_deps.pickFolder)
        _deps.pickFolder = [this] { return _panelFolder(); };
    if (!_deps.showInfo)
        _deps.showInfo = [](const QString &message) { AppNotification::info(message); };
    // Must follow the showInfo default above, which is passed into the host here.
    if (!_deps.presentPicker)
        _deps.presentPicker = syncTargetPickerHost(navigator(), _deps.showInfo).present;
    if (!_deps.atEndOfFrame)
        _deps.atEndOfFrame = [](std::function<void()> work) { postLater(std::move(work)); };

    // Only the errors that arrive while the page is there are shown.
    seeLastError(_deps.notifier->state().dashboard.lastError);
    connect(
        _deps.notifier, &SyncNotifier::stateChanged, this, &SyncPageController::_onStateChanged);
    // The state already there sends no signal, so the counts and a share waiting since before the
    // page opened are handled once by hand.
    _refreshView();
    _checkPendingNativeShare();
    _scheduleTick();
}

QCoro::Task<QStringList> SyncPageController::_panelFiles()
{
    ScreenNavigator *panels = navigator();
    if (!panels)
        co_return QStringList();
    FilePickerOptions options;
    options.multiple = true;
    QStringList paths = co_await panels->pickFiles(std::move(options));
    co_return paths;
}

QCoro::Task<std::optional<QString>> SyncPageController::_panelFolder()
{
    ScreenNavigator *panels = navigator();
    if (!panels)
        co_return std::nullopt;
    FolderPickerOptions options;
    std::optional<QString> folder = co_await panels->pickFolder(std::move(options));
    co_return folder;
}

int SyncPageController::trustedCount() const
{
    return _deps.notifier ? int(state().dashboard.peers.size()) : 0;
}

int SyncPageController::otherNearbyCount() const
{
    // The scheduler supplies the clock and may be null until _start. QML reads 0 until then, and
    // the viewChanged sent by _start makes it read again.
    if (!_deps.notifier || !_deps.scheduler)
        return 0;
    return int(state().unpairedNearbyPeers(_deps.scheduler->clock()).size());
}

int SyncPageController::connectedCount() const
{
    return _deps.notifier ? int(state().snapshot.connectedPeers()) : 0;
}

void SyncPageController::_refreshView()
{
    Q_EMIT viewChanged();
}

void SyncPageController::_scheduleTick()
{
    _tick = _deps.scheduler->schedule(kNearbyTickMs, [this] {
        // The next run is armed first. The refresh then publishes at once, so _onStateChanged,
        // with its error and share checks, runs inside this callback.
        _scheduleTick();
        _deps.notifier->refreshDashboard();
    });
}

void SyncPageController::_onStateChanged()
{
    _refreshView();
    SyncNotifier *notifier = _deps.notifier;
    showLastError(notifier->state().dashboard.lastError, [notifier] { notifier->clearError(); });
    _checkPendingNativeShare();
}

void SyncPageController::_checkPendingNativeShare()
{
    const SyncState &state = _deps.notifier->state();
    const std::optional<SyncDraftBundle> bundle = state.pendingNativeShareBundle();
    if (!bundle)
        return;
    const std::optional<QString> key = pendingNativeShareKey(bundle->pendingShare());
    // Two empty keys also count as equal, so a share that yields no key is passed over while none
    // is remembered.
    if (key == _rememberedShareKey)
        return;
    // Several states may arrive within one frame: the first callback to run takes the key, the
    // others find it taken.
    _deps.atEndOfFrame([this, alive = _alive.token(), key, drafts = bundle->drafts, state] {
        if (!alive || key == _rememberedShareKey)
            return;
        // The key is taken before the picker opens, so states arriving while it is shown do not
        // open another for the same share.
        _rememberedShareKey = key;
        start(
            showTargetPicker(drafts, state), QStringLiteral("show the target picker for a share"));
    });
}

void SyncPageController::sendFiles()
{
    start(pickDesktopFiles(), QStringLiteral("send files"));
}

void SyncPageController::sendFolder()
{
    start(pickDesktopFolder(), QStringLiteral("send a folder"));
}

void SyncPageController::sendClipboard()
{
    if (_deps.notifier)
        start(_deps.notifier->sendClipboardTextFromPlatform(), QStringLiteral("send clipboard"));
}

void SyncPageController::approve(const QStringList &transferIds)
{
    if (_deps.notifier)
        start(_deps.notifier->acceptIncomingFiles(transferIds), QStringLiteral("approve files"));
}

void SyncPageController::decline(const QStringList &transferIds)
{
    if (_deps.notifier)
        start(_deps.notifier->rejectIncomingFiles(transferIds), QStringLiteral("decline files"));
}

void SyncPageController::chooseDevice(const QStringList &draftIds)
{
    if (_deps.notifier)
        start(chooseDeviceFor(draftIds), QStringLiteral("choose a device"));
}

void SyncPageController::remove(const QStringList &draftIds)
{
    if (_deps.notifier)
        start(removeDrafts(draftIds), QStringLiteral("remove staged files"));
}

// The host keeps a pointer to the scheduler's clock, so a scheduler must be set by now and must
// outlive the host.
SyncTargetPickerHost SyncPageController::pickerHost() const
{
    return SyncTargetPickerHost {_deps.presentPicker, _deps.showInfo, &_deps.scheduler->clock()};
}

QCoro::Task<void> SyncPageController::showTargetPicker(
    QList<StagedLocalShare> drafts, SyncState state)
{
    if (drafts.isEmpty())
        co_return;
    if (state.dashboard.peers.isEmpty()) {
        _deps.showInfo(pageText(sync_texts::kPairBeforeSending));
        co_return;
    }
    QStringList draftIds;
    for (const StagedLocalShare &draft : drafts)
        draftIds.append(draft.draftId);
    SyncNotifier *notifier = _deps.notifier;
    // Captures the notifier and the ids instead of the page, so the send does not need the page to
    // exist any more.
    auto onSelected = [notifier, draftIds](QString deviceId) {
        return notifier->sendStagedFiles(draftIds, std::move(deviceId));
    };
    co_await showSyncTargetPicker(std::move(state.dashboard), std::move(drafts), pickerHost(),
        std::move(onSelected), std::move(state.snapshot));
}

QCoro::Task<void> SyncPageController::chooseDeviceFor(QStringList draftIds)
{
    const SyncState state = _deps.notifier->state();
    QList<StagedLocalShare> drafts;
    // Keeps the card's order and drops ids whose draft has gone: for a, b with b already removed
    // only a is offered, and with none left showTargetPicker returns at once.
    for (const QString &id : draftIds) {
        for (const StagedLocalShare &draft : state.drafts) {
            if (draft.draftId == id) {
                drafts.append(draft);
                break;
            }
        }
    }
    co_await showTargetPicker(std::move(drafts), state);
}

QCoro::Task<void> SyncPageController::removeDrafts(QStringList draftIds)
{
    // The use case belongs to the notifier, which outlives the page: a removal once started
    // finishes even when the page goes meanwhile.
    SyncNotifier *notifier = _deps.notifier;
    for (const QString &id : draftIds)
        co_await notifier->removeStagedFile().call(id);
}

QCoro::Task<void> SyncPageController::pickDesktopFiles()
{
    const auto alive = _alive.token();
    // The copy keeps the pick function alive while the panel is open, even if the page is
    // destroyed.
    const auto pick = _deps.pickFiles;
    QStringList chosen = co_await pick();
    if (!alive)
        co_return;
    // A null QString equals an empty one, so this drops every empty path.
    chosen.removeAll(QString());
    if (chosen.isEmpty())
        co_return;
    co_await stageDesktopPaths(std::move(chosen));
}

QCoro::Task<void> SyncPageController::pickDesktopFolder()
{
    const auto alive = _alive.token();
    const auto pick = _deps.pickFolder;
    const std::optional<QString> folder = co_await pick();
    if (!alive || !folder || folder->isEmpty())
        co_return;
    QStringList paths {*folder};
    co_await stageDesktopPaths(std::move(paths));
}

QCoro::Task<void> SyncPageController::stageDesktopPaths(QStringList paths)
{
    const auto alive = _alive.token();
    SyncNotifier *notifier = _deps.notifier;
    QList<StagedLocalShare> staged = co_await notifier->stageLocalPaths(std::move(paths));
    if (!alive || staged.isEmpty())
        co_return;
    // Forgetting the key lets a pending share open the picker again at the next state, even one
    // already shown.
    _rememberedShareKey.reset();
    // Read after the wait, so a change of paired devices during staging counts.
    SyncState state = notifier->state();
    if (!state.dashboard.peers.isEmpty()) {
        co_await showTargetPicker(std::move(staged), std::move(state));
        co_return;
    }
    // With no paired device only a message appears: the singular text for 1 file, otherwise the
    // plural one with the number, such as 3, filled in.
    _deps.showInfo(staged.size() == 1
            ? pageText(sync_texts::kFileReadyPairDevice)
            : pageText(sync_texts::kFilesReadyPairDevice).arg(staged.size()));
}

} // namespace paxlume
