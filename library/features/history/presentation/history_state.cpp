/*
 * Derives the section's lists from the two stored ones. Transfers are grouped into bundles,
 * isWaitingForApproval() then puts each bundle in either the inbox or the timeline, and the
 * timeline's bundles are ordered together with the history entries.
 */
#include "features/history/presentation/history_state.h"

namespace paxlume {

QList<HistoryTransferBundle> HistoryState::transferBundles() const
{
    return groupHistoryTransferBundles(transfers);
}

QList<HistoryTransferBundle> HistoryState::inboxBundles() const
{
    QList<HistoryTransferBundle> waiting;
    // The list is a temporary that lives until the loop ends, so its bundles can be moved out.
    for (HistoryTransferBundle &bundle : transferBundles()) {
        if (bundle.isWaitingForApproval())
            waiting.append(std::move(bundle));
    }
    return waiting;
}

QList<HistoryTransferBundle> HistoryState::timelineBundles() const
{
    QList<HistoryTransferBundle> others;
    for (HistoryTransferBundle &bundle : transferBundles()) {
        if (!bundle.isWaitingForApproval())
            others.append(std::move(bundle));
    }
    return others;
}

QList<HistoryTimelineItem> HistoryState::timelineItems() const
{
    return orderHistoryTimeline(history, timelineBundles());
}

} // namespace paxlume
