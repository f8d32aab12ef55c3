#pragma once

// The rows the history page's lists show: one map per approval card and per timeline card, keyed
// so that a list update moves, inserts, removes or changes rows and never rebuilds the list.

#include "features/history/models/history_timeline_item.h"

#include <QByteArrayList>
#include <QVariantMap>

namespace paxlume {

// "inbox-batch-<batch id>", or "inbox-<transfer id>" for a bundle without a batch id.
QString historyInboxKey(const HistoryTransferBundle &bundle);
// "timeline-<item id>".
QString historyTimelineKey(const HistoryTimelineItem &item);

// key, peerLabel, sizeChip ("<n> files" for a batch, else the file's size), totalChip (a
// batch's total size, else ""), title, icon.
QVariantMap historyInboxRow(const HistoryTransferBundle &bundle);

// key, the chips (kindLabel, kindBackground, statusText, statusBackground, statusForeground,
// timeText), the icon tile (icon, iconBackground, iconForeground), title, subtitle, body
// ("" for none), the progress box (hasProgress, progressTitle, progressIcon, progressTrailing,
// progressFraction: -1 for a running bar, progressLine), the phase box (hasPhase, phaseTitle,
// phaseIcon, phaseLine) and buttons (a list of {action, label, icon, filled}; action is "copy",
// "send", "cancelReceive", "open" or "reveal").
QVariantMap historyTimelineRow(const HistoryTimelineItem &item);

// The role names of the two kinds of rows.
QByteArrayList historyInboxRoles();
QByteArrayList historyTimelineRoles();

} // namespace paxlume
