/*
 * Keeps the latest clipboard history and transfer list in one state object and turns each change
 * into rows for two list models. The state is first read directly, then two subscriptions each
 * replace one half of it, and each update runs state, derived lists, rows, signal in that order. A
 * card action takes the row key back to a bundle or item through the same derived lists, then
 * hands it to a use case or to the host. Actions do not edit the state themselves; their effects
 * show up when a subscription reports them.
 */
#include "features/history/presentation/history_notifier.h"

#include "core/presentation/models/keyed_list_model.h"
#include "core/presentation/providers/app_providers.h"
#include "core/services/platform_channels.h"
#include "features/history/presentation/history_rows.h"

namespace paxlume {

namespace {

bool isIncoming(const FileTransferRecord &record)
{
    return record.direction == TransferDirection::incoming;
}

// The passes await each record before the next, so the engine sees one command at a time.
QCoro::Task<void> approvePass(
    std::shared_ptr<AcceptIncomingFile> accept, QList<FileTransferRecord> records)
{
    // The phases are those in the copied list and are not read again between calls. Incoming
    // records in waitingForAccept, downloading, waitingForAccept give two accept calls, for the
    // first and the third.
    for (const FileTransferRecord &record : records) {
        if (isIncoming(record) && record.phase == TransferPhase::waitingForAccept)
            co_await accept->call(record.transferId);
    }
}

QCoro::Task<void> rejectPass(
    std::shared_ptr<RejectIncomingFile> reject, QList<FileTransferRecord> records)
{
    // Unlike the other two passes, this one checks neither direction nor phase: three records give
    // three calls.
    for (const FileTransferRecord &record : records)
        co_await reject->call(record.transferId);
}

QCoro::Task<void> cancelPass(
    std::shared_ptr<CancelIncomingFile> cancel, QList<FileTransferRecord> records)
{
    for (const FileTransferRecord &record : records) {
        if (isIncoming(record))
            co_await cancel->call(record.transferId);
    }
}

// A task that finishes without doing anything, so an action with no saved path still returns
// something the caller can await.
QCoro::Task<void> nothing()
{
    co_return;
}

} // namespace

HistorySavedFileActions HistorySavedFileActions::over(
    std::shared_ptr<FileIngressPlatformBridge> bridge)
{
    // Both lambdas hold the shared pointer by value, so the bridge lives as long as either
    // callable does.
    return HistorySavedFileActions {
        [bridge](std::optional<QString> mimeType, QString savedPath) {
            return bridge->openSavedFile(std::move(mimeType), std::move(savedPath));
        },
        [bridge](QString savedPath) { return bridge->revealSavedFile(std::move(savedPath)); },
    };
}

HistoryNotifier::HistoryNotifier(Dependencies dependencies, QObject *parent)
    : QObject(parent)
    , _deps(std::move(dependencies))
    , _inbox(historyInboxRoles(), QByteArrayLiteral("key"))
    , _timeline(historyTimelineRoles(), QByteArrayLiteral("key"))
{
    // Seeded before the listeners exist, so the first event already finds both halves filled and
    // replaces just its own.
    _state = HistoryState {
        _deps.getHistory->call(), _deps.transferRepository->currentTransfers().transfers};
    // Called directly rather than through _setState: the rows must be there from the start, but
    // nobody can be connected to stateChanged yet.
    _publishRows();
    _historyListener = _deps.historyRepository->watchHistory().listen(
        {[this](const QList<HistoryEntry> &history) {
             _setState(_state.copyWith(history, std::nullopt));
         },
            {}, {}});
    _transfersListener = _deps.watchTransfers->call().listen(
        {[this](const FileTransferSnapshot &snapshot) {
             _setState(_state.copyWith(std::nullopt, snapshot.transfers));
         },
            {}, {}});
}

HistoryNotifier::~HistoryNotifier() = default;

void HistoryNotifier::dispose()
{
    // Only the updates end here; the last state, its rows and the key lookups stay readable.
    _historyListener.cancel();
    _transfersListener.cancel();
}

void HistoryNotifier::_setState(HistoryState state)
{
    _state = std::move(state);
    // Must come before the signal, because hasInbox and timelineEmpty read the lists derived here
    // and would otherwise give handlers the previous answer.
    _publishRows();
    Q_EMIT stateChanged();
}

void HistoryNotifier::_publishRows()
{
    // Both lists are replaced before either model is touched, so a key lookup triggered by a model
    // change already searches the new state.
    _inboxBundles = _state.inboxBundles();
    _timelineItems = _state.timelineItems();
    QList<QVariantMap> inboxRows;
    inboxRows.reserve(_inboxBundles.size());
    for (const HistoryTransferBundle &bundle : std::as_const(_inboxBundles))
        inboxRows.append(historyInboxRow(bundle));
    QList<QVariantMap> timelineRows;
    timelineRows.reserve(_timelineItems.size());
    for (const HistoryTimelineItem &item : std::as_const(_timelineItems))
        timelineRows.append(historyTimelineRow(item));
    _inbox.setRows(inboxRows);
    _timeline.setRows(timelineRows);
}

std::optional<HistoryTransferBundle> HistoryNotifier::inboxBundle(const QString &key) const
{
    // Returns a copy, so an action keeps the records it was started with even if a new snapshot
    // replaces the list meanwhile.
    for (const HistoryTransferBundle &bundle : _inboxBundles) {
        if (historyInboxKey(bundle) == key)
            return bundle;
    }
    return std::nullopt;
}

std::optional<HistoryTimelineItem> HistoryNotifier::timelineItem(const QString &key) const
{
    for (const HistoryTimelineItem &item : _timelineItems) {
        if (historyTimelineKey(item) == key)
            return item;
    }
    return std::nullopt;
}

QCoro::Task<void> HistoryNotifier::copyHistoryEntry(HistoryEntry entry) const
{
    return _deps.copyHistoryEntry->call(std::move(entry));
}

QCoro::Task<void> HistoryNotifier::sendHistoryEntry(HistoryEntry entry) const
{
    return _deps.sendHistoryEntry->call(std::move(entry));
}

QCoro::Task<void> HistoryNotifier::approveTransferBundle(HistoryTransferBundle bundle) const
{
    // Not a coroutine itself: the pass gets its own copies of the use case and the records, and
    // does not use the notifier while it is suspended.
    return approvePass(_deps.acceptIncomingFile, std::move(bundle.records));
}

QCoro::Task<void> HistoryNotifier::rejectTransferBundle(HistoryTransferBundle bundle) const
{
    return rejectPass(_deps.rejectIncomingFile, std::move(bundle.records));
}

QCoro::Task<void> HistoryNotifier::cancelIncomingTransferBundle(HistoryTransferBundle bundle) const
{
    return cancelPass(_deps.cancelIncomingFile, std::move(bundle.records));
}

QCoro::Task<void> HistoryNotifier::openTransferBundle(HistoryTransferBundle bundle) const
{
    // Derived anew on each call, so one copy supplies both the path and the MIME type.
    const FileTransferRecord representative = bundle.representative();
    const QString savedPath = representative.savedPath.value_or(QString());
    if (savedPath.isEmpty())
        return nothing();
    // A batch's aggregate record carries no MIME type: its path is the folder root.
    return _deps.savedFiles.open(representative.mimeType, savedPath);
}

QCoro::Task<void> HistoryNotifier::revealTransferBundle(HistoryTransferBundle bundle) const
{
    // A missing path and an empty one are treated alike, and the host is not called for either.
    const QString savedPath = bundle.representative().savedPath.value_or(QString());
    if (savedPath.isEmpty())
        return nothing();
    return _deps.savedFiles.reveal(savedPath);
}

HistoryNotifier &historyNotifierProvider(AppProviders &providers)
{
    return providers.notifier<HistoryNotifier>([](AppProviders &p) {
        // The values fill Dependencies by position, so their order must follow the struct's
        // fields; a pointer field added at its end without a value here would be null.
        return std::make_unique<HistoryNotifier>(HistoryNotifier::Dependencies {
            p.historyRepository(),
            p.transferRepository(),
            p.getHistory(),
            p.copyHistoryEntry(),
            p.sendHistoryEntry(),
            p.acceptIncomingFile(),
            p.cancelIncomingFile(),
            p.rejectIncomingFile(),
            p.watchTransfers(),
            HistorySavedFileActions::over(p.fileIngressBridge()),
        });
    });
}

} // namespace paxlume
