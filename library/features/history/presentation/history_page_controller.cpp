/*
 * Turns a row key from the page into a call on the history notifier. The key is looked up again on
 * each call, the bundle or item found is handed to the matching notifier method, and the task that
 * comes back goes to start() with a short description of the action. An unset notifier, an unknown
 * key or an unknown action ends the call before anything is started.
 */
#include "features/history/presentation/history_page_controller.h"

namespace paxlume {

HistoryPageController::HistoryPageController(QObject *parent)
    : PageController(parent)
{
}

void HistoryPageController::setHistory(HistoryNotifier *history)
{
    if (_history == history)
        return;
    // The QPointer turns null by itself once the notifier is destroyed, which the null checks in
    // the actions rely on.
    _history = history;
    Q_EMIT historyChanged();
}

void HistoryPageController::approve(const QString &inboxKey)
{
    if (!_history)
        return;
    if (auto bundle = _history->inboxBundle(inboxKey))
        start(_history->approveTransferBundle(std::move(*bundle)), QStringLiteral("approve files"));
}

void HistoryPageController::reject(const QString &inboxKey)
{
    if (!_history)
        return;
    if (auto bundle = _history->inboxBundle(inboxKey))
        start(_history->rejectTransferBundle(std::move(*bundle)), QStringLiteral("reject files"));
}

void HistoryPageController::runCardAction(const QString &timelineKey, const QString &action)
{
    if (!_history)
        return;
    const std::optional<HistoryTimelineItem> item = _history->timelineItem(timelineKey);
    if (!item)
        return;
    // An item with an entry is settled in this block, so a bundle action such as "open" on it does
    // nothing.
    if (item->entry) {
        if (action == QLatin1String("copy"))
            start(_history->copyHistoryEntry(*item->entry), QStringLiteral("copy a history entry"));
        else if (action == QLatin1String("send"))
            start(_history->sendHistoryEntry(*item->entry), QStringLiteral("send a history entry"));
        return;
    }
    if (!item->bundle)
        return;
    if (action == QLatin1String("cancelReceive")) {
        start(_history->cancelIncomingTransferBundle(*item->bundle),
            QStringLiteral("cancel a transfer"));
    } else if (action == QLatin1String("open")) {
        start(_history->openTransferBundle(*item->bundle), QStringLiteral("open a saved file"));
    } else if (action == QLatin1String("reveal")) {
        start(_history->revealTransferBundle(*item->bundle), QStringLiteral("reveal a saved file"));
    }
}

} // namespace paxlume
