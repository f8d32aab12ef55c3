#pragma once

// What the history section shows: the engine's clipboard history and its transfer records, both
// newest first. The bundles and timeline items are derived on every read.

#include "core/domain/entities/sync_entities.h"
#include "features/history/models/history_timeline_item.h"

#include <QList>

#include <optional>

namespace paxlume {

struct HistoryState {
    QList<HistoryEntry> history;
    QList<FileTransferRecord> transfers;

    HistoryState copyWith(std::optional<QList<HistoryEntry>> history,
        std::optional<QList<FileTransferRecord>> transfers) const
    {
        return HistoryState {history ? std::move(*history) : this->history,
            transfers ? std::move(*transfers) : this->transfers};
    }

    // Every transfer record, grouped.
    QList<HistoryTransferBundle> transferBundles() const;
    // The bundles waiting for this device's approval, in grouping order.
    QList<HistoryTransferBundle> inboxBundles() const;
    // All other bundles, in grouping order.
    QList<HistoryTransferBundle> timelineBundles() const;
    // The cards of every history entry and timeline bundle, newest first.
    QList<HistoryTimelineItem> timelineItems() const;
};

} // namespace paxlume
