#include "sync_notifier.h"

#include "core/async/when_all.h"
#include "core/presentation/providers/app_providers.h"
#include "core/services/platform_channels.h"

#include <QSet>

#include <vector>

namespace paxlume {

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

SyncNotifier::SyncNotifier(Dependencies dependencies, QObject *parent)
    : QObject(parent)
    , _deps(std::move(dependencies))
    , _latestDashboard(_deps.dashboard->currentDashboard())
    , _latestTransfers(_deps.transfers->currentTransfers())
{
    _state = SyncState {_latestDashboard, _deps.currentSyncState, _latestTransfers.drafts,
        _latestTransfers.transfers};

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
    SyncState previous = std::exchange(_state, std::move(next));
    Q_EMIT stateChanged(previous);
}

void SyncNotifier::refreshDashboard()
{
    if (_alive.isDisposed())
        return;
    _latestDashboard = _deps.dashboard->currentDashboard();
    _publishDashboardAndTransfers();
}

QCoro::Task<void> SyncNotifier::sendClipboardTextFromPlatform()
{
    const auto alive = _alive.token();
    const ClipboardTextReader read = _deps.readClipboardText;
    std::optional<QString> text;
    if (read)
        text = co_await read();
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

void SyncNotifier::clearError()
{
    _deps.dashboard->clearError();
}

SyncNotifier &syncNotifierProvider(AppProviders &providers)
{
    return providers.notifier<SyncNotifier>([](AppProviders &scope) {
        auto bridge = std::make_shared<ClipboardPlatformBridge>(Messenger());
        ClipboardTextReader read = [bridge] { return bridge->readText(); };
        return std::make_unique<SyncNotifier>(
            SyncNotifier::Dependencies::fromProviders(scope, std::move(read)));
    });
}

} // namespace paxlume
