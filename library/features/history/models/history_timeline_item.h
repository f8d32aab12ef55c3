#pragma once

// The display model of the history section: transfer records grouped into bundles with their
// aggregate values, the timeline's cards, and the text formatters for sizes, speeds and remaining
// times (the sync section writes its sizes with formatHistoryBytes too). Pure functions over
// immutable records: nothing is stored, awaited or can fail.

#include "core/domain/entities/sync_entities.h"

#include <QColor>
#include <QList>
#include <QString>

#include <optional>

namespace paxlume {

// "<n> B" below 1,024 bytes, else KB, MB or GB in steps of 1,024 with one decimal: 1,024 bytes read
// "1.0 KB", 1,048,575 read "1024.0 KB". Always a "." and no digit grouping; an exact binary tie
// rounds away from zero (1,280 bytes read "1.3 KB").
QString formatHistoryBytes(qint64 bytes);

// "1.5 MB/s" from 1,048,576 bytes per second up, else whole "KB/s" (2,560 B/s read "3 KB/s");
// none without a positive speed.
std::optional<QString> historyProgressSpeedLabel(const FileTransferRecord &record);

// "1h left", "1h 30m left", "2m left" (90 s; 30 s and more round the minutes up), "45s left",
// "1s left" (below a second); none without a positive etaMs.
std::optional<QString> historyProgressTimeRemainingLabel(const FileTransferRecord &record);

// The files of one transfer: a folder or multi-file send (records sharing a batch id) or a single
// file. `records` is never empty and keeps the order of the transfer list. Every value is derived
// on each call.
struct HistoryTransferBundle {
    QList<FileTransferRecord> records;

    qsizetype itemCount() const { return records.size(); }
    // The first record's trimmed batch id; none when that is empty or another record's batch id
    // is not exactly that text.
    std::optional<QString> batchId() const;
    // More than one record and a batch id: one record is shown as a single file.
    bool isBatch() const;
    // The aggregate record of a batch, else the first record.
    FileTransferRecord representative() const;
    // The folder name, "<n> files" or the single file's name.
    QString title() const;
    // The one top-level folder of all records' relative paths (batches only).
    std::optional<QString> folderName() const;
    qint64 totalBytes() const;
    qint64 totalTransferred() const;
    // The other device: the target of an outgoing transfer, the source of an incoming one.
    QString peerLabel() const;
    int savedCount() const;
    int failedCount() const;
    bool hasPartialFailure() const;
    TransferPhase aggregatePhase() const;
    // The summed speed of the records moving bytes; none when no record does.
    std::optional<double> aggregateBytesPerSec() const;
    std::optional<qint64> aggregateEtaMs() const;
    // What went wrong, for the whole bundle; none when nothing did.
    std::optional<QString> failureText() const;
    // Where the user finds the saved result: the file, or a batch's folder root.
    std::optional<QString> savedRootPath() const;
    qint64 sortMs() const;

    // Every record is incoming and waits for this device's approval.
    bool isWaitingForApproval() const;
};

// The records grouped by "batch:<trimmed batch id>", else "single:<transfer id>", in the order
// the keys are first seen.
QList<HistoryTransferBundle> groupHistoryTransferBundles(const QList<FileTransferRecord> &records);

enum class HistoryItemIcon {
    clipboard,
    textSnippet,
    image,
    audioTrack,
    film,
    pdfDocument,
    archiveBox,
    documentPage,
    folderUpload,
    folderZip,
};

// The icon's name in the screens' icon set, AppIcon ("clipboard", "folderZip", ...).
QString historyItemIconName(HistoryItemIcon icon);

// One card of the timeline.
struct HistoryTimelineItem {
    QString id;
    QString kindLabel;
    QString statusText;
    QColor statusBackground;
    QColor statusForeground;
    HistoryItemIcon icon = HistoryItemIcon::clipboard;
    QColor iconBackground;
    QColor iconForeground;
    QString title;
    QString subtitle;
    std::optional<QString> body;
    qint64 sortMs = 0;
    std::optional<HistoryEntry> entry;
    std::optional<FileTransferRecord> record;
    std::optional<HistoryTransferBundle> bundle;

    static HistoryTimelineItem clipboard(const HistoryEntry &entry);
    static HistoryTimelineItem fileBundle(const HistoryTransferBundle &bundle);
};

// The clipboard items of `history` and the file items of `bundles`, newest first; equal times
// ordered by id (UTF-16 code units).
QList<HistoryTimelineItem> orderHistoryTimeline(
    const QList<HistoryEntry> &history, const QList<HistoryTransferBundle> &bundles);

// --- What a timeline card shows ---

enum class HistoryCardAction { copy, send, cancelReceive, open, reveal };

struct HistoryCardButton {
    HistoryCardAction action = HistoryCardAction::copy;
    QString label;
    QString icon; // the icon set's name
    bool filled = false;
};

// A box with a title and a line under a progress bar: the progress of an active transfer or the
// phase a file is in.
struct HistoryCardBox {
    QString title;
    QString icon;
    // "42%" or "Working" for progress; empty for a phase.
    QString trailing;
    // The bar's fill; none for a running bar.
    std::optional<double> fraction;
    QString line;
};

// The longest clipboard text a card lays out: four lines show anyway, and laying out a 256 KiB
// text for every card of the list stalls the window.
constexpr qsizetype kHistoryCardBodyDisplayChars = 2000;

struct HistoryCardContent {
    // "Mar 4 · 09:15", local time.
    QString timeText;
    bool isFolder = false;
    // Bytes are moving: incoming and downloading, or outgoing and sending.
    bool isActive = false;
    // The body cut for display; the item keeps the whole text.
    std::optional<QString> bodyDisplay;
    std::optional<HistoryCardBox> progress;
    std::optional<HistoryCardBox> phase;
    QList<HistoryCardButton> buttons;
};

// "MMM d · HH:mm" in US English, in the local time zone.
QString historyCardTimeText(qint64 ms);
// fraction × 100 rounded and "%", or "Working" without a fraction.
QString historyProgressPercentText(std::optional<double> fraction);
// "<done> of <size>", then " · <time left>" and " · <speed>" when there are any.
QString historyProgressLine(const FileTransferRecord &record);

HistoryCardContent historyCardContent(const HistoryTimelineItem &item);

} // namespace paxlume
