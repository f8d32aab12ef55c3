/*
 * Prepares the device choice for staged files and carries it out. showSyncTargetPicker drives the
 * flow: it stops early without drafts or paired devices, builds the content from the snapshots,
 * awaits the host's present function and passes a chosen id to onSelected. The standard host made
 * by syncTargetPickerHost presents through presentOn, which turns the content into sheet
 * properties, waits for the sheet and checks its result against that same content.
 */
#include "sync_target_picker.h"

#include "core/presentation/navigation/screen_navigator.h"
#include "core/presentation/widgets/app_notification.h"
#include "features/history/models/history_timeline_item.h"
#include "sync_state.h"
#include "sync_texts.h"

#include <QRegularExpression>
#include <QSet>
#include <QVariantMap>

namespace paxlume {

namespace {

QString pickerText(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// The folder common to several drafts: only when the first has a batch id and every draft with
// one shares it (compared as stored), the one distinct top folder of the stored relative paths.
std::optional<QString> commonFolder(const QList<StagedLocalShare> &drafts)
{
    if (drafts.isEmpty() || !drafts.first().batchId)
        return std::nullopt;
    const QString batchId = *drafts.first().batchId;
    for (const StagedLocalShare &draft : drafts) {
        // A draft without a batch id is passed over here instead of counting as a mismatch, and
        // its path still takes part in the folder search below.
        if (draft.batchId && *draft.batchId != batchId)
            return std::nullopt;
    }
    static const QRegularExpression separator(QStringLiteral("[/\\\\]"));
    QSet<QString> folders;
    for (const StagedLocalShare &draft : drafts) {
        if (!draft.relativePath)
            continue;
        const QString top = draft.relativePath->section(separator, 0, 0);
        if (!top.isEmpty())
            folders.insert(top);
    }
    // Drafts under "docs/a" and "docs/b" agree on "docs"; a further one under "img/c" makes two
    // folders and so gives none, as does a list without usable paths.
    if (folders.size() != 1)
        return std::nullopt;
    return *folders.cbegin();
}

} // namespace

// One draft is described by its name and size, any other number by count and sum: drafts of 100,
// 200 and 300 bytes give the count 3 and the formatted size of 600.
std::pair<QString, QString> syncTargetPickerHeader(const QList<StagedLocalShare> &drafts)
{
    using namespace sync_texts;
    if (drafts.size() == 1) {
        const StagedLocalShare &draft = drafts.first();
        return {pickerText(kPickerSendTitle).arg(draft.fileName),
            pickerText(kPickerSingleSubtitle).arg(formatHistoryBytes(draft.fileSizeBytes))};
    }
    qint64 total = 0;
    for (const StagedLocalShare &draft : drafts)
        total += draft.fileSizeBytes;
    const QString count = QString::number(drafts.size());
    const std::optional<QString> folder = commonFolder(drafts);
    QString title = folder ? pickerText(kPickerSendTitle).arg(*folder)
                           : pickerText(kPickerSendFilesTitle).arg(count);
    // Both values go into one arg call, which replaces the markers in a single pass.
    return {
        std::move(title), pickerText(kPickerFilesSubtitle).arg(count, formatHistoryBytes(total))};
}

SyncTargetPickerContent buildSyncTargetPicker(const DashboardSnapshot &dashboard,
    const QList<StagedLocalShare> &drafts, const SyncStateSnapshot &syncState, qint64 nowMs)
{
    SyncTargetPickerContent content;
    std::tie(content.title, content.subtitle) = syncTargetPickerHeader(drafts);

    QSet<QString> fresh;
    for (const DiscoveredPeer &peer : dashboard.discoveredPeers) {
        if (isNearbyDiscoveredPeer(peer, nowMs))
            fresh.insert(peer.deviceId);
    }
    const QSet<QString> connected(
        syncState.connectedDeviceIds.cbegin(), syncState.connectedDeviceIds.cend());
    // Devices that are not connected wait here and are appended last, which keeps both parts in
    // paired order: p1, p2 (connected), p3, p4 (connected) become p2, p4, p1, p3.
    QList<SyncTargetCandidate> others;
    for (const PairedPeer &peer : dashboard.peers) {
        const QString &id = peer.identity.deviceId;
        const bool isConnected = connected.contains(id);
        // A connection alone makes a device reachable, even without a recent sighting. Unreachable
        // devices stay in the list with the flag false.
        SyncTargetCandidate candidate {id, peer.identity.displayName, peer.identity.platform,
            isConnected || fresh.contains(id)};
        (isConnected ? content.candidates : others).append(std::move(candidate));
    }
    content.candidates.append(others);
    return content;
}

// The parameters are values because the coroutine outlives the calling expression: its frame keeps
// its own copies while the sheet is open. host.present, host.clock and onSelected are used without
// a check, so the caller has to supply them.
QCoro::Task<void> showSyncTargetPicker(DashboardSnapshot dashboard, QList<StagedLocalShare> drafts,
    SyncTargetPickerHost host, std::function<QCoro::Task<void>(QString deviceId)> onSelected,
    SyncStateSnapshot syncState)
{
    if (drafts.isEmpty())
        co_return;
    if (dashboard.peers.isEmpty()) {
        // showInfo may be an empty function, and calling one would throw.
        if (host.showInfo)
            host.showInfo(pickerText(sync_texts::kPairBeforeSending));
        co_return;
    }
    SyncTargetPickerContent content
        = buildSyncTargetPicker(dashboard, drafts, syncState, host.clock->nowMs());
    const std::optional<QString> chosen = co_await host.present(std::move(content));
    if (!chosen)
        co_return;
    co_await onSelected(*chosen);
}

QVariantMap syncTargetPickerSheetProperties(const SyncTargetPickerContent &content)
{
    QVariantList rows;
    for (const SyncTargetCandidate &candidate : content.candidates) {
        rows.append(QVariantMap {
            {QStringLiteral("deviceId"), candidate.deviceId},
            {QStringLiteral("displayName"), candidate.displayName},
            {QStringLiteral("platform"), candidate.platform},
            {QStringLiteral("reachable"), candidate.reachable},
        });
    }
    return {
        {QStringLiteral("title"), content.title},
        {QStringLiteral("subtitle"), content.subtitle},
        {QStringLiteral("rows"), rows},
    };
}

std::optional<QString> syncTargetPickerChoice(
    const SyncTargetPickerContent &content, const QVariant &sheetResult)
{
    // The type is checked before toString, which would also turn a number such as 5 into text. An
    // invalid variant ends here as no choice.
    if (sheetResult.typeId() != QMetaType::QString)
        return std::nullopt;
    const QString deviceId = sheetResult.toString();
    for (const SyncTargetCandidate &candidate : content.candidates) {
        // The id has to belong to a reachable row of the content that was shown; an unknown or
        // unreachable id counts as no choice.
        if (candidate.reachable && candidate.deviceId == deviceId)
            return deviceId;
    }
    return std::nullopt;
}

namespace {

// content is held by value because it is needed again after the await, to check the sheet's
// answer.
QCoro::Task<std::optional<QString>> presentOn(
    ScreenNavigator *navigator, SyncTargetPickerContent content)
{
    if (!navigator)
        co_return std::nullopt;
    const QUrl sheet = ScreenNavigator::moduleUrl(
        QStringLiteral("features/sync/presentation/SyncTargetPickerSheet.qml"));
    QVariantMap properties = syncTargetPickerSheetProperties(content);
    const QVariant result = co_await navigator->showSheet(sheet, std::move(properties));
    co_return syncTargetPickerChoice(content, result);
}

} // namespace

// The host keeps the navigator and the clock as plain pointers, so both must outlive its use.
SyncTargetPickerHost syncTargetPickerHost(
    ScreenNavigator *navigator, std::function<void(const QString &)> showInfo, const Clock &clock)
{
    if (!showInfo)
        showInfo = [](const QString &message) { AppNotification::info(message); };
    // The lambda is no coroutine itself. It hands the navigator to presentOn as an argument, so
    // the running task holds its own copy of the pointer and does not depend on the closure
    // staying alive.
    return SyncTargetPickerHost {[navigator](SyncTargetPickerContent content) {
                                     return presentOn(navigator, std::move(content));
                                 },
        std::move(showInfo), &clock};
}

} // namespace paxlume
