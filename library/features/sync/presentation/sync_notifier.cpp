/*
 * Merges the dashboard, the sync state and the transfers into one SyncState and turns that state
 * into the rows of two card lists. A snapshot enters through a listener and passes _publish, which
 * swaps the state, rebuilds the rows and then emits stateChanged, so slots find state and lists in
 * step. User actions run the other way: coroutines hand ids, paths or text to use cases and leave
 * _state alone. They copy what they call before waiting, so a call under way does not depend on
 * the notifier's life.
 */
#include "sync_notifier.h"

#include "core/async/when_all.h"
#include "core/presentation/providers/app_providers.h"
#include "core/services/platform_channels.h"
#include "features/history/models/history_timeline_item.h"
#include "sync_texts.h"

#include <QSet>

#include <vector>

namespace paxlume {

namespace {

QString cardText(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

} // namespace

// The approval must hold at least one transfer, since the single-file branches call first() on its
// lists. The field names are those listed for _approvals in the SyncNotifier constructor, so
// change both together.
QVariantMap syncApprovalRow(const SyncIncomingApproval &approval)
{
    using namespace sync_texts;
    const std::optional<QString> batchId = approval.batchId();
    // A batch is keyed by its batch id, so its card keeps its key when the batch's transfers
    // change. The prefixes keep the two kinds apart: batch 7 gives sync-inbox-batch-7, a lone
    // transfer 7 gives sync-inbox-7.
    const QString key = batchId ? QStringLiteral("sync-inbox-batch-") + *batchId
                                : QStringLiteral("sync-inbox-") + approval.transferIds().first();
    const QString count = QString::number(approval.transfers.size());
    const bool isBatch = approval.isBatch();
    // One arg call fills all the places in a single pass. With chained calls, a device label
    // containing %2 would itself be taken for a placeholder.
    const QString description = isBatch
        ? cardText(kWantsToSendFiles)
              .arg(approval.sourceLabel(), count, formatHistoryBytes(approval.totalBytes()))
        : cardText(kWantsToSend)
              .arg(approval.sourceLabel(),
                  formatHistoryBytes(approval.transfers.first().fileSizeBytes));
    const QString folderLine
        = isBatch && approval.folderName() ? cardText(kFilesInOneFolder).arg(count) : QString();
    return {
        {QStringLiteral("key"), key},
        {QStringLiteral("title"), approval.title()},
        {QStringLiteral("isBatch"), isBatch},
        {QStringLiteral("folderLine"), folderLine},
        {QStringLiteral("description"), description},
        {QStringLiteral("transferIds"), approval.transferIds()},
    };
}

QVariantMap syncDraftRow(const SyncDraftBundle &bundle)
{
    using namespace sync_texts;
    const StagedLocalShare &first = bundle.drafts.first();
    const bool isBatch = bundle.isBatch();
    QString secondLine;
    if (isBatch) {
        const std::optional<QString> folder = bundle.folderName();
        secondLine = folder ? cardText(kFolderLine).arg(*folder) : cardText(kGroupedSelection);
    } else if (first.relativePath && !first.relativePath->isEmpty()
        && *first.relativePath != first.fileName) {
        secondLine = *first.relativePath;
    }
    const QString origin
        = bundle.isNativeShare() ? cardText(kAddedViaShare) : cardText(kPickedInApp);
    const QString size = isBatch
        ? cardText(kFilesReadyToSend)
              .arg(QString::number(bundle.drafts.size()), formatHistoryBytes(bundle.totalBytes()))
        : cardText(kReadyToSend).arg(formatHistoryBytes(first.fileSizeBytes));
    return {
        {QStringLiteral("key"), syncGroupKey(first.batchId, first.draftId)},
        {QStringLiteral("title"), bundle.title()},
        {QStringLiteral("isBatch"), isBatch},
        {QStringLiteral("secondLine"), secondLine},
        {QStringLiteral("detailLine"), origin + cardText(kOriginSeparator) + size},
        {QStringLiteral("removeLabel"), isBatch ? cardText(kRemoveAll) : cardText(kRemove)},
        {QStringLiteral("draftIds"), bundle.draftIds()},
    };
}

SyncNotifier::Dependencies SyncNotifier::Dependencies::fromProviders(
    AppProviders &providers, ClipboardTextReader readClipboardText)
{
    Dependencies dependencies;
    dependencies.dashboard = providers.dashboardRepository();
    dependencies.transfers = providers.transferRepository();
    dependencies.currentSyncState = providers.syncRepository()->currentSyncState();
    dependencies.sendClipboardText = providers.sendClipboardText();
    dependencies.stageLocalPaths = providers.stageLocalPaths();
    dependencies.sendStagedFiles = providers.sendStagedFiles();
    dependencies.acceptIncomingFile = providers.acceptIncomingFile();
    dependencies.rejectIncomingFile = providers.rejectIncomingFile();
    dependencies.removeStagedFile = providers.removeStagedFile();
    dependencies.watchSyncState = providers.watchSyncState();
    dependencies.watchTransfers = providers.watchTransfers();
    dependencies.readClipboardText = std::move(readClipboardText);
    return dependencies;
}

// Members are initialised in the order the header declares them, so _deps must stay ahead of the
// two snapshots read through it. The repositories and the two watch use cases are dereferenced
// here and must not be null.
SyncNotifier::SyncNotifier(Dependencies dependencies, QObject *parent)
    : QObject(parent)
    , _deps(std::move(dependencies))
    , _latestDashboard(_deps.dashboard->currentDashboard())
    , _latestTransfers(_deps.transfers->currentTransfers())
    , _approvals({"key", "title", "isBatch", "folderLine", "description", "transferIds"}, "key")
    , _draftBundles(
          {"key", "title", "isBatch", "secondLine", "detailLine", "removeLabel", "draftIds"}, "key")
{
    _state = SyncState {_latestDashboard, _deps.currentSyncState, _latestTransfers.drafts,
        _latestTransfers.transfers};
    // Fills the lists directly, without stateChanged, since nothing can be connected to the signal
    // during construction.
    _publishRows();

    _dashboardListener
        = _deps.dashboard->watchDashboard().listen([this](const DashboardSnapshot &dashboard) {
              _latestDashboard = dashboard;
              _publishDashboardAndTransfers();
          });
    _syncStateListener
        = _deps.watchSyncState->call().listen([this](const SyncStateSnapshot &snapshot) {
              _publish(_state.copyWith({.snapshot = snapshot}));
          });
    _transfersListener
        = _deps.watchTransfers->call().listen([this](const FileTransferSnapshot &transfers) {
              _latestTransfers = transfers;
              _publishDashboardAndTransfers();
          });
}

SyncNotifier::~SyncNotifier() = default;

// Marking the guard also turns refreshDashboard into a no-op and stops a clipboard read still
// under way from being sent.
void SyncNotifier::dispose()
{
    _dashboardListener.cancel();
    _syncStateListener.cancel();
    _transfersListener.cancel();
    _alive.markDisposed();
}

void SyncNotifier::_publishDashboardAndTransfers()
{
    _publish(_state.copyWith({.dashboard = _latestDashboard,
        .drafts = _latestTransfers.drafts,
        .transfers = _latestTransfers.transfers}));
}

void SyncNotifier::_publish(SyncState next)
{
    // The old state is kept in a local so that slots can compare it with state(), which already
    // returns the new one. There is no equality check: an unchanged snapshot also rebuilds the
    // rows and emits.
    SyncState previous = std::exchange(_state, std::move(next));
    _publishRows();
    Q_EMIT stateChanged(previous);
}

void SyncNotifier::_publishRows()
{
    QList<QVariantMap> approvalRows;
    for (const SyncIncomingApproval &approval : _state.incomingApprovals())
        approvalRows.append(syncApprovalRow(approval));
    _approvals.setRows(approvalRows);
    QList<QVariantMap> draftRows;
    for (const SyncDraftBundle &bundle : _state.visibleDraftBundles())
        draftRows.append(syncDraftRow(bundle));
    _draftBundles.setRows(draftRows);
}

void SyncNotifier::refreshDashboard()
{
    if (_alive.isDisposed())
        return;
    // Stored as the latest dashboard too, so that a transfer snapshot arriving next does not
    // publish an older one again.
    _latestDashboard = _deps.dashboard->currentDashboard();
    _publishDashboardAndTransfers();
}

QCoro::Task<void> SyncNotifier::sendClipboardTextFromPlatform()
{
    const auto alive = _alive.token();
    // The copy keeps the reader and what it captures, such as the clipboard bridge, alive across
    // the wait, even if setClipboardTextReader replaces the member meanwhile.
    const ClipboardTextReader read = _deps.readClipboardText;
    std::optional<QString> text;
    if (read)
        text = co_await read();
    // The token is tested after the wait and before any member is used again. Without a reader the
    // text stays unset and nothing is sent.
    if (!alive || !text || text->isEmpty())
        co_return;
    co_await sendClipboardText(*text);
}

QCoro::Task<void> SyncNotifier::sendClipboardText(QString text)
{
    const std::shared_ptr<SendClipboardText> send = _deps.sendClipboardText;
    co_await send->call(std::move(text), false, true);
}

QCoro::Task<QList<StagedLocalShare>> SyncNotifier::stageLocalPaths(QStringList paths)
{
    const std::shared_ptr<StageLocalPaths> stage = _deps.stageLocalPaths;
    QList<StagedLocalShare> staged = co_await stage->call(std::move(paths));
    co_return staged;
}

QCoro::Task<void> SyncNotifier::sendStagedFiles(QStringList draftIds, QString targetDeviceId)
{
    const std::shared_ptr<SendStagedFiles> send = _deps.sendStagedFiles;
    co_await send->call(std::move(draftIds), std::move(targetDeviceId));
}

QCoro::Task<void> SyncNotifier::acceptIncomingFiles(QStringList transferIds)
{
    // The use case outlives a notifier disposed between two accepts: the remaining files are
    // still accepted, as the user asked.
    const std::shared_ptr<AcceptIncomingFile> accept = _deps.acceptIncomingFile;
    // The ids are cleaned before the first accept and compared after trimming, the first
    // occurrence fixing the order: "b ", "", "a", "b" becomes b, a.
    QStringList ids;
    QSet<QString> seen;
    for (const QString &raw : transferIds) {
        const QString id = raw.trimmed();
        if (id.isEmpty() || seen.contains(id))
            continue;
        seen.insert(id);
        ids.append(id);
    }
    for (const QString &id : ids)
        co_await accept->call(id);
}

QCoro::Task<void> SyncNotifier::rejectIncomingFiles(QStringList transferIds)
{
    const std::shared_ptr<RejectIncomingFile> reject = _deps.rejectIncomingFile;
    // A QCoro task starts running when it is called, so the loop launches all the rejections and
    // whenAll then waits for them. The reject pointer stays in the coroutine frame until they are
    // done.
    std::vector<QCoro::Task<void>> rejections;
    rejections.reserve(transferIds.size());
    for (const QString &id : transferIds)
        rejections.push_back(reject->call(id));
    co_await whenAll(std::move(rejections));
}

QCoro::Task<void> SyncNotifier::rejectIncomingFile(QString transferId)
{
    const std::shared_ptr<RejectIncomingFile> reject = _deps.rejectIncomingFile;
    co_await reject->call(std::move(transferId));
}

// Only asks the repository: _state keeps the old error text until a later dashboard is published.
void SyncNotifier::clearError()
{
    _deps.dashboard->clearError();
}

SyncNotifier &syncNotifierProvider(AppProviders &providers)
{
    return providers.notifier<SyncNotifier>([](AppProviders &scope) {
        auto bridge = std::make_shared<ClipboardPlatformBridge>(Messenger());
        // The lambda shares ownership of the bridge, so the bridge lives as long as any copy of
        // the reader does.
        ClipboardTextReader read = [bridge] { return bridge->readText(); };
        return std::make_unique<SyncNotifier>(
            SyncNotifier::Dependencies::fromProviders(scope, std::move(read)));
    });
}

} // namespace paxlume
