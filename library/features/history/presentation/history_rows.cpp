/*
 * Flattens the history models into the maps that the page's lists read, one function per kind of
 * card. The row functions take their keys from the key functions, and the role functions repeat
 * the names used in the maps, so a field added to a map has to be added to its role list too.
 * Optional parts are written out as plain values, which gives the rows of one kind the same set of
 * fields whatever the card shows.
 */
#include "features/history/presentation/history_rows.h"

#include "features/history/presentation/history_texts.h"

#include <QVariantList>

namespace paxlume {

namespace {

// The kind chip shows the icon's tint, lighter.
constexpr float kKindChipOpacity = 0.4f;

// These strings come back through HistoryPageController::runCardAction, which compares them letter
// by letter. A name changed here alone leaves its button without effect.
QString actionName(HistoryCardAction action)
{
    switch (action) {
    case HistoryCardAction::copy:
        return QStringLiteral("copy");
    case HistoryCardAction::send:
        return QStringLiteral("send");
    case HistoryCardAction::cancelReceive:
        return QStringLiteral("cancelReceive");
    case HistoryCardAction::open:
        return QStringLiteral("open");
    case HistoryCardAction::reveal:
        return QStringLiteral("reveal");
    }
    // Reached only for a value outside the enum. The empty name matches no action in the
    // controller.
    return {};
}

} // namespace

QString historyInboxKey(const HistoryTransferBundle &bundle)
{
    // The extra "batch-" keeps the two kinds of id apart: batch id 7 gives "inbox-batch-7" and
    // transfer id 7 gives "inbox-7".
    if (const auto batchId = bundle.batchId())
        return QStringLiteral("inbox-batch-") + *batchId;
    return QStringLiteral("inbox-") + bundle.representative().transferId;
}

QString historyTimelineKey(const HistoryTimelineItem &item)
{
    return QStringLiteral("timeline-") + item.id;
}

QVariantMap historyInboxRow(const HistoryTransferBundle &bundle)
{
    // Decides both chips and the icon. A batch of 3 shows "3 files" with its total size beside it,
    // while a single file shows its own size and leaves totalChip empty.
    const bool batch = bundle.isBatch();
    const FileTransferRecord representative = bundle.representative();
    return {
        {QStringLiteral("key"), historyInboxKey(bundle)},
        {QStringLiteral("peerLabel"), bundle.peerLabel()},
        {QStringLiteral("sizeChip"),
            batch ? history_texts::filesCount(bundle.itemCount())
                  : formatHistoryBytes(representative.fileSizeBytes)},
        {QStringLiteral("totalChip"), batch ? formatHistoryBytes(bundle.totalBytes()) : QString()},
        {QStringLiteral("title"), bundle.title()},
        {QStringLiteral("icon"), batch ? QStringLiteral("folder") : QStringLiteral("download")},
    };
}

QVariantMap historyTimelineRow(const HistoryTimelineItem &item)
{
    const HistoryCardContent content = historyCardContent(item);
    QColor kindBackground = item.iconBackground;
    // Set on a copy, so the iconBackground field below keeps its own alpha. The call replaces the
    // alpha of the tint and does not multiply it.
    kindBackground.setAlphaF(kKindChipOpacity);

    QVariantList buttons;
    for (const HistoryCardButton &button : content.buttons) {
        buttons.append(QVariantMap {
            {QStringLiteral("action"), actionName(button.action)},
            {QStringLiteral("label"), button.label},
            {QStringLiteral("icon"), button.icon},
            {QStringLiteral("filled"), button.filled},
        });
    }
    // A missing box becomes a default one, so the fields below can be read without a check. The
    // page tells the two cases apart by hasProgress and hasPhase, not by empty texts.
    const HistoryCardBox progress = content.progress.value_or(HistoryCardBox {});
    const HistoryCardBox phase = content.phase.value_or(HistoryCardBox {});
    // An unknown fraction is sent as -1 and not as 0, so that a transfer with no known progress
    // differs from one that stands at its start.
    return {
        {QStringLiteral("key"), historyTimelineKey(item)},
        {QStringLiteral("kindLabel"), item.kindLabel},
        {QStringLiteral("kindBackground"), kindBackground},
        {QStringLiteral("statusText"), item.statusText},
        {QStringLiteral("statusBackground"), item.statusBackground},
        {QStringLiteral("statusForeground"), item.statusForeground},
        {QStringLiteral("timeText"), content.timeText},
        {QStringLiteral("icon"), historyItemIconName(item.icon)},
        {QStringLiteral("iconBackground"), item.iconBackground},
        {QStringLiteral("iconForeground"), item.iconForeground},
        {QStringLiteral("title"), item.title},
        {QStringLiteral("subtitle"), item.subtitle},
        {QStringLiteral("body"), content.bodyDisplay.value_or(QString())},
        {QStringLiteral("hasProgress"), content.progress.has_value()},
        {QStringLiteral("progressTitle"), progress.title},
        {QStringLiteral("progressIcon"), progress.icon},
        {QStringLiteral("progressTrailing"), progress.trailing},
        {QStringLiteral("progressFraction"), progress.fraction.value_or(-1.0)},
        {QStringLiteral("progressLine"), progress.line},
        {QStringLiteral("hasPhase"), content.phase.has_value()},
        {QStringLiteral("phaseTitle"), phase.title},
        {QStringLiteral("phaseIcon"), phase.icon},
        {QStringLiteral("phaseLine"), phase.line},
        {QStringLiteral("buttons"), buttons},
    };
}

QByteArrayList historyInboxRoles()
{
    return {"key", "peerLabel", "sizeChip", "totalChip", "title", "icon"};
}

QByteArrayList historyTimelineRoles()
{
    // The same names as in historyTimelineRow. The fields of a single button are not roles, since
    // "buttons" is one role that holds the whole list.
    return {"key", "kindLabel", "kindBackground", "statusText", "statusBackground",
        "statusForeground", "timeText", "icon", "iconBackground", "iconForeground", "title",
        "subtitle", "body", "hasProgress", "progressTitle", "progressIcon", "progressTrailing",
        "progressFraction", "progressLine", "hasPhase", "phaseTitle", "phaseIcon", "phaseLine",
        "buttons"};
}

} // namespace paxlume
