/*
 * Turns clipboard entries and file transfer records into the cards of one timeline. Records are
 * first grouped into bundles by batch id; each bundle is then condensed into one representative
 * record, whose phase, sizes, speed and failure text stand for all its files. These items are
 * merged with the clipboard items, newest first, and historyCardContent derives a card's texts,
 * boxes and buttons from a finished item. Results are computed from the values passed in and not
 * kept up to date, so a changed record means building its item again.
 */
#include "features/history/models/history_timeline_item.h"

#include "features/history/presentation/history_texts.h"

#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>

namespace paxlume {

namespace {

constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = kKiB * 1024;
constexpr qint64 kGiB = kMiB * 1024;

// The card colours.
const QColor kNavy(0x1A, 0x1B, 0x4B);
const QColor kLightBlue(0xD8, 0xEC, 0xFF);
const QColor kPaleTeal(0xCF, 0xEA, 0xEA);
const QColor kLightGreen(0xDF, 0xF5, 0xEA);
const QColor kGreen(0x1A, 0x7F, 0x4B);
const QColor kLightRed(0xFF, 0xE3, 0xDE);
const QColor kRed(0xB3, 0x3A, 0x24);

QColor withOpacity(QColor colour, double opacity)
{
    colour.setAlphaF(float(opacity));
    return colour;
}

// One amber at two strengths: the stronger lies behind the waiting chips, the weaker behind the
// icon of incoming transfers.
const QColor kAmberChip = withOpacity(QColor(0xFF, 0xE3, 0xBD), 0.85);
const QColor kAmberIcon = withOpacity(QColor(0xFF, 0xE3, 0xBD), 0.70);

QString historyText(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// One decimal, "." whatever the locale, no grouping. QString::number rounds the decimal value of
// the double half away from zero, so 1.25 reads 1.3 (printf's "%.1f" would give 1.2).
QString oneDecimal(double value)
{
    return QString::number(value, 'f', 1);
}

// Absent and blank values both become an empty string, so callers need a single isEmpty test.
QString trimmedOrEmpty(const std::optional<QString> &value)
{
    return value ? value->trimmed() : QString();
}

std::optional<QString> nonEmpty(QString value)
{
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

// The phase must fit the direction: an incoming record counts only while downloading, an outgoing
// one only while sending. Preparing, verifying and saving do not count.
bool isMovingBytes(const FileTransferRecord &record)
{
    return (record.direction == TransferDirection::incoming
               && record.phase == TransferPhase::downloading)
        || (record.direction == TransferDirection::outgoing
            && record.phase == TransferPhase::sending);
}

// Failure messages are free text, so both spellings are accepted in either case.
bool mentionsCancel(const QString &message)
{
    return message.contains(QLatin1String("cancelled"), Qt::CaseInsensitive)
        || message.contains(QLatin1String("canceled"), Qt::CaseInsensitive);
}

// The segments of a cleaned path, "/" first for an absolute one.
QStringList pathSegments(const QString &path)
{
    const QString cleaned = QDir::cleanPath(path);
    QStringList segments = cleaned.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The split drops the empty part before a leading slash. Putting "/" back keeps "/a" and "a"
    // apart when segments are compared.
    if (cleaned.startsWith(QLatin1Char('/')))
        segments.prepend(QStringLiteral("/"));
    return segments;
}

QString joinSegments(const QStringList &segments)
{
    QString joined;
    for (const QString &segment : segments) {
        // No second slash after the root: "/", "a", "b" gives "/a/b".
        if (!joined.isEmpty() && !joined.endsWith(QLatin1Char('/')))
            joined += QLatin1Char('/');
        joined += segment;
    }
    return joined;
}

// The folder part of a path: "/a" for "/a/b.jpg" and "/a/b/", "/" for "/a", "." for "b.jpg".
QString directoryOf(const QString &path)
{
    qsizetype end = path.size();
    // Stops at one character, so "/" itself survives and yields "/" below.
    while (end > 1 && path.at(end - 1) == QLatin1Char('/'))
        --end;
    const QString trimmed = path.left(end);
    qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    // Skips a whole run of slashes: "/a//b" gives "/a", not "/a/".
    while (slash > 0 && trimmed.at(slash - 1) == QLatin1Char('/'))
        --slash;
    if (slash == 0)
        return QStringLiteral("/");
    return trimmed.left(slash);
}

} // namespace

QString formatHistoryBytes(qint64 bytes)
{
    // The units are powers of 1024: 1023 reads "1023 B" and 1536 reads "1.5 KB". The unit is
    // chosen before rounding, so one byte below a MiB reads "1024.0 KB".
    if (bytes < kKiB)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < kMiB)
        return oneDecimal(double(bytes) / double(kKiB)) + QStringLiteral(" KB");
    if (bytes >= kGiB)
        return oneDecimal(double(bytes) / double(kGiB)) + QStringLiteral(" GB");
    return oneDecimal(double(bytes) / double(kMiB)) + QStringLiteral(" MB");
}

std::optional<QString> historyProgressSpeedLabel(const FileTransferRecord &record)
{
    const double speed = record.smoothedBytesPerSec.value_or(0);
    // Phrased as a negation so that NaN gives no label, just like zero and negative speeds.
    if (!(speed > 0))
        return std::nullopt;
    if (speed >= double(kMiB))
        return oneDecimal(speed / double(kMiB)) + QStringLiteral(" MB/s");
    // Below one MiB per second whole numbers are enough: 512000 reads "500 KB/s".
    return QString::number(speed / double(kKiB), 'f', 0) + QStringLiteral(" KB/s");
}

std::optional<QString> historyProgressTimeRemainingLabel(const FileTransferRecord &record)
{
    const qint64 etaMs = record.etaMs.value_or(0);
    if (etaMs <= 0)
        return std::nullopt;
    const qint64 totalSeconds = etaMs / 1000;
    const qint64 hours = totalSeconds / 3600;
    const qint64 minutes = totalSeconds / 60;
    QString remaining;
    // From one hour on the odd seconds are cut off: 3725000 ms are 3725 s, thus 62 minutes, and
    // read "1h 2m left".
    if (hours >= 1) {
        const qint64 restMinutes = minutes % 60;
        remaining = restMinutes == 0 ? QStringLiteral("%1h").arg(hours)
                                     : QStringLiteral("%1h %2m").arg(hours).arg(restMinutes);
    } else if (minutes >= 1) {
        const qint64 seconds = totalSeconds % 60;
        // Rounded to the nearest minute: 89 s reads "1m left", 90 s reads "2m left".
        remaining = QStringLiteral("%1m").arg(seconds >= 30 ? minutes + 1 : minutes);
    } else {
        // A remainder under one second, such as 400 ms, still reads "1s left" instead of "0s
        // left".
        remaining = QStringLiteral("%1s").arg(std::clamp<qint64>(totalSeconds, 1, 59));
    }
    return remaining + QStringLiteral(" left");
}

// --- HistoryTransferBundle ---

std::optional<QString> HistoryTransferBundle::batchId() const
{
    // An id is returned only if all records share it; an empty bundle, a blank first id or one
    // differing record gives none.
    if (records.isEmpty())
        return std::nullopt;
    const QString first = trimmedOrEmpty(records.first().batchId);
    if (first.isEmpty())
        return std::nullopt;
    for (qsizetype i = 1; i < records.size(); ++i) {
        // The others are compared untrimmed.
        if (records.at(i).batchId != first)
            return std::nullopt;
    }
    return first;
}

// A batch id on a single record makes no batch: a file sent alone is shown as a file, with its own
// name and kind.
bool HistoryTransferBundle::isBatch() const
{
    return records.size() > 1 && batchId().has_value();
}

std::optional<QString> HistoryTransferBundle::folderName() const
{
    if (!isBatch())
        return std::nullopt;
    // Both kinds of separator count, and a run of them counts as one, since the sending device may
    // use either.
    static const QRegularExpression separators(QStringLiteral("[/\\\\]+"));
    QSet<QString> segments;
    for (const FileTransferRecord &record : records) {
        const QString relative = trimmedOrEmpty(record.relativePath);
        if (relative.isEmpty())
            continue;
        // A leading separator makes the first part empty: such a path names no folder.
        const QString first = relative.split(separators).first();
        // Records without a relative path were skipped above and do not spoil the name.
        // "Trip/a.jpg" and "Trip\sub\b.jpg" both add "Trip", which leaves a single entry.
        if (!first.isEmpty())
            segments.insert(first);
    }
    // Different first segments mean no common folder; the title then falls back to the file count.
    if (segments.size() != 1)
        return std::nullopt;
    return *segments.cbegin();
}

QString HistoryTransferBundle::title() const
{
    if (isBatch()) {
        if (const auto folder = folderName())
            return *folder;
        return history_texts::filesCount(records.size());
    }
    return records.isEmpty() ? QString() : records.first().fileName;
}

qint64 HistoryTransferBundle::totalBytes() const
{
    qint64 total = 0;
    for (const FileTransferRecord &record : records)
        total += record.fileSizeBytes;
    return total;
}

qint64 HistoryTransferBundle::totalTransferred() const
{
    qint64 total = 0;
    for (const FileTransferRecord &record : records)
        total += record.bytesTransferred;
    return total;
}

QString HistoryTransferBundle::peerLabel() const
{
    // The aggregate record keeps the first record's direction and labels.
    if (records.isEmpty())
        return {};
    const FileTransferRecord &first = records.first();
    // The peer is the other side: the target when sending, the source when receiving.
    return first.direction == TransferDirection::outgoing ? first.targetLabel : first.sourceLabel;
}

int HistoryTransferBundle::savedCount() const
{
    return int(std::count_if(records.cbegin(), records.cend(),
        [](const FileTransferRecord &r) { return r.phase == TransferPhase::saved; }));
}

int HistoryTransferBundle::failedCount() const
{
    return int(std::count_if(records.cbegin(), records.cend(),
        [](const FileTransferRecord &r) { return r.phase == TransferPhase::failed; }));
}

bool HistoryTransferBundle::hasPartialFailure() const
{
    return savedCount() > 0 && failedCount() > 0;
}

// One phase for the whole bundle, where the first matching rule wins, so the order of the tests is
// the ranking. An incoming batch with one file saved, one verifying and one failed reads as
// downloading: not all are saved, and the verifying file meets the second rule before failed is
// looked at.
TransferPhase HistoryTransferBundle::aggregatePhase() const
{
    using P = TransferPhase;
    if (records.isEmpty())
        return P::waitingForTarget;
    const auto some = [this](std::initializer_list<P> phases) {
        return std::any_of(records.cbegin(), records.cend(), [&](const FileTransferRecord &r) {
            return std::find(phases.begin(), phases.end(), r.phase) != phases.end();
        });
    };
    const auto every = [this](P phase) {
        return std::all_of(records.cbegin(), records.cend(),
            [phase](const FileTransferRecord &r) { return r.phase == phase; });
    };
    const FileTransferRecord &first = records.first();
    if (every(P::saved))
        return P::saved;
    // Files of a batch pass through these phases at different times; mapping them all to
    // downloading keeps the card from jumping between phases until the last file is done.
    if (isBatch() && first.direction == TransferDirection::incoming
        && some({P::preparing, P::downloading, P::verifying, P::saving}))
        return P::downloading;
    if (isBatch() && first.direction == TransferDirection::outgoing
        && some({P::preparing, P::sending}))
        return P::sending;
    // Covers a single record, which simply gets its own phase back, and batches the rules above
    // did not catch, such as one waiting for acceptance.
    for (const P phase :
        {P::downloading, P::sending, P::saving, P::verifying, P::preparing, P::waitingForAccept}) {
        if (some({phase}))
            return phase;
    }
    // Rejected needs all records, while one failed record is enough below: a batch of saved and
    // failed files reads as failed once nothing is active.
    if (every(P::rejected))
        return P::rejected;
    for (const P phase : {P::failed, P::offered, P::waitingForTarget}) {
        if (some({phase}))
            return phase;
    }
    // Left for mixes such as saved and rejected records, where the first one decides.
    return first.phase;
}

std::optional<double> HistoryTransferBundle::aggregateBytesPerSec() const
{
    // Stays without a value, rather than 0, when no moving record has a measured speed. Two moving
    // files at 200000 and 300000 give 500000; a speed left on a finished record is not added.
    std::optional<double> sum;
    for (const FileTransferRecord &record : records) {
        if (!isMovingBytes(record))
            continue;
        const double speed = record.smoothedBytesPerSec.value_or(0);
        if (speed > 0)
            sum = sum.value_or(0) + speed;
    }
    return sum;
}

std::optional<qint64> HistoryTransferBundle::aggregateEtaMs() const
{
    const double speed = aggregateBytesPerSec().value_or(0);
    if (!(speed > 0))
        return std::nullopt;
    const qint64 total = totalBytes();
    // Kept within 0 and the total, even if the counters run past the file sizes or below zero.
    // With 10000000 bytes in total, 4000000 transferred and 2000000 per second, 6000000 remain and
    // the result is 3000 ms.
    const qint64 remaining = std::max<qint64>(0, std::min(total - totalTransferred(), total));
    if (remaining <= 0)
        return std::nullopt;
    const double etaMs = std::round(double(remaining) / speed * 1000.0);
    // A speed too small to finish in any time the card can show.
    if (!(etaMs < double(std::numeric_limits<qint64>::max())))
        return std::numeric_limits<qint64>::max();
    // The value is in range here; converting a double beyond qint64 would be undefined behaviour.
    return qint64(etaMs);
}

std::optional<QString> HistoryTransferBundle::failureText() const
{
    const qsizetype count = records.size();
    // With some files saved and some failed, the text states how many of the files arrived, and
    // only messages of failed records count.
    if (hasPartialFailure()) {
        const int saved = savedCount();
        QStringList failedMessages;
        const FileTransferRecord *firstWithMessage = nullptr;
        for (const FileTransferRecord &record : records) {
            if (record.phase != TransferPhase::failed)
                continue;
            const QString message = trimmedOrEmpty(record.failureMessage);
            if (message.isEmpty())
                continue;
            failedMessages.append(message);
            if (!firstWithMessage)
                firstWithMessage = &record;
        }
        // Reads as cancelled only if each message found mentions it; failed records without a
        // message are not held against it. One file saved, one failed with "Cancelled" and one
        // failed silently still gives the cancelled text, with 1 of 3 saved.
        if (!failedMessages.isEmpty()
            && std::all_of(failedMessages.cbegin(), failedMessages.cend(), mentionsCancel))
            return history_texts::partialSaveCancelled(saved, count);
        if (!firstWithMessage)
            return history_texts::partialSaveIncomplete(saved, count);
        // Only the first failed file that has a message is named, however many failed.
        return history_texts::partialSaveFailed(saved, count, firstWithMessage->fileName,
            trimmedOrEmpty(firstWithMessage->failureMessage));
    }
    // Without a partial failure the messages of all records count, whatever their phase.
    QStringList messages;
    for (const FileTransferRecord &record : records) {
        const QString message = trimmedOrEmpty(record.failureMessage);
        if (!message.isEmpty())
            messages.append(message);
    }
    if (messages.isEmpty())
        return std::nullopt;
    if (messages.size() == 1)
        return messages.first();
    // Several messages are only counted, even if they are equal: two times "Disk full" gives the
    // text for 2 files.
    return history_texts::filesNeedAttention(messages.size());
}

std::optional<QString> HistoryTransferBundle::savedRootPath() const
{
    if (records.isEmpty())
        return std::nullopt;
    // Records that form no batch have no common folder, so the first one's own path is used.
    if (!isBatch())
        return nonEmpty(records.first().savedPath.value_or(QString()));
    // Any saved file will do to find the folder, as others may still be on their way or have
    // failed.
    const auto saved = std::find_if(records.cbegin(), records.cend(),
        [](const FileTransferRecord &r) { return !r.savedPath.value_or(QString()).isEmpty(); });
    if (saved == records.cend())
        return std::nullopt;
    const QString savedPath = *saved->savedPath;
    const QString relative = trimmedOrEmpty(saved->relativePath);
    const QString folder = folderName().value_or(QString());
    if (!relative.isEmpty() && !folder.isEmpty()) {
        // If the saved path ends with the relative path, what stands before it is the target
        // folder. "/d/Trip/sub/a.jpg" has 5 segments and "Trip/sub/a.jpg" has 3, so `lead` is 2
        // and the result is "/d" plus "Trip", "/d/Trip".
        const QStringList savedSegments = pathSegments(savedPath);
        const QStringList relativeSegments = pathSegments(relative);
        const qsizetype lead = savedSegments.size() - relativeSegments.size();
        if (lead >= 0 && savedSegments.mid(lead) == relativeSegments)
            return joinSegments(savedSegments.first(lead) << folder);
    }
    // Reached when the paths do not match, for instance if the file was saved under another name;
    // the folder that holds the file is then the best answer.
    return directoryOf(savedPath);
}

qint64 HistoryTransferBundle::sortMs() const
{
    qint64 latest = 0;
    bool any = false;
    for (const FileTransferRecord &record : records) {
        // A creation time below 1 counts as not set, and the update time takes its place.
        const qint64 ms = record.createdAtMs < 1 ? record.updatedAtMs : record.createdAtMs;
        // The first time is taken as it is, so the initial 0 cannot win over a negative one. An
        // empty bundle gives 0.
        latest = any ? std::max(latest, ms) : ms;
        any = true;
    }
    return latest;
}

FileTransferRecord HistoryTransferBundle::representative() const
{
    if (records.isEmpty())
        return {};
    if (!isBatch())
        return records.first();
    // Starting from the first record keeps its direction, labels and creation time; the fields
    // below replace what must describe the whole batch.
    FileTransferRecord aggregate = records.first();
    // isBatch held above, so there is an id. It becomes the item's id too, which therefore stays
    // the same while files join the batch.
    aggregate.transferId = *batchId();
    aggregate.fileName = title();
    aggregate.fileSizeBytes = totalBytes();
    aggregate.bytesTransferred = totalTransferred();
    // A checksum, like the MIME type below, belongs to one file and would be wrong for the batch.
    aggregate.checksumSha256.clear();
    aggregate.phase = aggregatePhase();
    aggregate.savedPath = savedRootPath();
    aggregate.relativePath = folderName();
    aggregate.mimeType.reset();
    aggregate.contentKind = TransferContentKind::file;
    aggregate.failureMessage = failureText();
    aggregate.smoothedBytesPerSec = aggregateBytesPerSec();
    aggregate.etaMs = aggregateEtaMs();
    // The batch was last updated when any of its files was.
    for (const FileTransferRecord &record : records)
        aggregate.updatedAtMs = std::max(aggregate.updatedAtMs, record.updatedAtMs);
    return aggregate;
}

bool HistoryTransferBundle::isWaitingForApproval() const
{
    // all_of is true for an empty list, so an empty bundle must be ruled out first.
    return !records.isEmpty()
        && std::all_of(records.cbegin(), records.cend(), [](const FileTransferRecord &r) {
               return r.direction == TransferDirection::incoming
                   && r.phase == TransferPhase::waitingForAccept;
           });
}

// Bundles appear in the order of their first record, and records keep their order within a bundle:
// A of batch b1, B without a batch and C of b1 give [A, C] and [B].
QList<HistoryTransferBundle> groupHistoryTransferBundles(const QList<FileTransferRecord> &records)
{
    QList<HistoryTransferBundle> bundles;
    QHash<QString, qsizetype> indexByKey;
    for (const FileTransferRecord &record : records) {
        const QString batch = trimmedOrEmpty(record.batchId);
        // The prefixes keep a transfer id from meeting an equal batch id. Records without a batch
        // that share a transfer id land in one bundle.
        const QString key = batch.isEmpty() ? QStringLiteral("single:") + record.transferId
                                            : QStringLiteral("batch:") + batch;
        const auto found = indexByKey.constFind(key);
        if (found != indexByKey.cend()) {
            bundles[*found].records.append(record);
            continue;
        }
        // Taken before the append, the size is the index the new bundle gets. Indexes stay valid
        // when the list grows, which pointers to its elements would not.
        indexByKey.insert(key, bundles.size());
        bundles.append(HistoryTransferBundle {{record}});
    }
    return bundles;
}

// --- Timeline items ---

QString historyItemIconName(HistoryItemIcon icon)
{
    // Without a default case a compiler can warn when an icon is added but not named here; the
    // empty string below is for values outside the enum.
    switch (icon) {
    case HistoryItemIcon::clipboard:
        return QStringLiteral("clipboard");
    case HistoryItemIcon::textSnippet:
        return QStringLiteral("textSnippet");
    case HistoryItemIcon::image:
        return QStringLiteral("image");
    case HistoryItemIcon::audioTrack:
        return QStringLiteral("audioTrack");
    case HistoryItemIcon::film:
        return QStringLiteral("film");
    case HistoryItemIcon::pdfDocument:
        return QStringLiteral("pdfDocument");
    case HistoryItemIcon::archiveBox:
        return QStringLiteral("archiveBox");
    case HistoryItemIcon::documentPage:
        return QStringLiteral("documentPage");
    case HistoryItemIcon::folderUpload:
        return QStringLiteral("folderUpload");
    case HistoryItemIcon::folderZip:
        return QStringLiteral("folderZip");
    }
    return {};
}

HistoryTimelineItem HistoryTimelineItem::clipboard(const HistoryEntry &entry)
{
    using namespace history_texts;
    // Entries of local origin read as sent, all others as received; colours and subtitle follow
    // from this.
    const bool sent = entry.direction == ClipboardDirection::local;
    HistoryTimelineItem item;
    item.id = entry.eventId;
    item.kindLabel = historyText(kKindClipboard);
    item.statusText = historyText(sent ? kStatusSent : kStatusReceived);
    item.statusBackground = sent ? kLightBlue : kPaleTeal;
    item.statusForeground = kNavy;
    item.icon = HistoryItemIcon::clipboard;
    item.iconBackground = item.statusBackground;
    item.iconForeground = kNavy;
    item.title = entry.sourceLabel;
    item.subtitle
        = sent ? historyText(kClipboardSentSubtitle) : clipboardReceivedSubtitle(entry.sourceLabel);
    item.body = entry.text;
    item.sortMs = entry.createdAtMs;
    // Setting `entry` and leaving `record` empty is what marks a clipboard item for
    // historyCardContent.
    item.entry = entry;
    return item;
}

namespace {

struct KindLook {
    const char *label;
    HistoryItemIcon icon;
};

KindLook kindLook(TransferContentKind kind, TransferDirection direction)
{
    using namespace history_texts;
    switch (kind) {
    case TransferContentKind::text:
        return {kKindText, HistoryItemIcon::textSnippet};
    case TransferContentKind::image:
        return {kKindImage, HistoryItemIcon::image};
    case TransferContentKind::audio:
        return {kKindAudio, HistoryItemIcon::audioTrack};
    case TransferContentKind::video:
        return {kKindVideo, HistoryItemIcon::film};
    case TransferContentKind::pdf:
        return {kKindPdf, HistoryItemIcon::pdfDocument};
    case TransferContentKind::archive:
        return {kKindArchive, HistoryItemIcon::archiveBox};
    case TransferContentKind::document:
        return {kKindDocument, HistoryItemIcon::documentPage};
    case TransferContentKind::file:
        break;
    }
    // Plain files have no picture for their kind, so the icon shows the direction instead.
    return {kKindFile,
        direction == TransferDirection::outgoing ? HistoryItemIcon::folderUpload
                                                 : HistoryItemIcon::folderZip};
}

struct StatusLook {
    const char *label;
    QColor background;
    QColor foreground;
};

StatusLook statusLook(TransferPhase phase, TransferDirection direction)
{
    using namespace history_texts;
    switch (phase) {
    case TransferPhase::waitingForTarget:
        return {kStatusWaiting, kAmberChip, kNavy};
    case TransferPhase::offered:
        return {kStatusOffered, kLightBlue, kNavy};
    case TransferPhase::waitingForAccept:
        // The one phase whose wording depends on the direction: the sender waits for the other
        // side, the receiver has to decide.
        return {direction == TransferDirection::outgoing ? kStatusAwaitingApproval
                                                         : kStatusNeedsApproval,
            kAmberChip, kNavy};
    case TransferPhase::preparing:
        return {kStatusPreparing, kLightBlue, kNavy};
    case TransferPhase::sending:
        return {kStatusSending, kLightBlue, kNavy};
    case TransferPhase::downloading:
        return {kStatusReceiving, kLightBlue, kNavy};
    case TransferPhase::verifying:
        return {kStatusVerifying, kLightBlue, kNavy};
    case TransferPhase::saving:
        return {kStatusSaving, kLightBlue, kNavy};
    case TransferPhase::saved:
        return {kStatusSaved, kLightGreen, kGreen};
    case TransferPhase::rejected:
        return {kStatusDeclined, kLightRed, kRed};
    case TransferPhase::failed:
        return {kStatusFailed, kLightRed, kRed};
    }
    // For values outside the enum; the look is that of waitingForTarget.
    return {kStatusWaiting, kAmberChip, kNavy};
}

QString fileSubtitle(const FileTransferRecord &rep, bool oneRecord, const QString &peer)
{
    using namespace history_texts;
    // Chooses the wording for one file or for several and puts the peer's label into it.
    const auto pick = [&](const char *one, const char *more) {
        return historyText(oneRecord ? one : more).arg(peer);
    };
    if (rep.direction == TransferDirection::outgoing) {
        switch (rep.phase) {
        case TransferPhase::preparing:
            return pick(kSubtitlePreparingFileFor, kSubtitlePreparingFolderFor);
        case TransferPhase::sending:
            return pick(kSubtitleSendingFileTo, kSubtitleSendingFolderTo);
        default:
            // Phases without wording of their own, waiting and failed among them, share this
            // sentence, as they share the received one below; the status chip tells them apart.
            return pick(kSubtitleSentFileTo, kSubtitleSentFolderTo);
        }
    }
    switch (rep.phase) {
    case TransferPhase::verifying:
        return pick(kSubtitleVerifyingFileFrom, kSubtitleVerifyingFolderFrom);
    case TransferPhase::saving:
        return pick(kSubtitleSavingFileFrom, kSubtitleSavingFolderFrom);
    case TransferPhase::downloading:
        return pick(kSubtitleReceivingFrom, kSubtitleReceivingFolderFrom);
    default:
        return pick(kSubtitleReceivedFrom, kSubtitleReceivedFolderFrom);
    }
}

} // namespace

HistoryTimelineItem HistoryTimelineItem::fileBundle(const HistoryTransferBundle &bundle)
{
    // Built once and reused, because each call goes through the records several times.
    const FileTransferRecord rep = bundle.representative();
    // A batch takes the folder label but the icon of a plain file, which depends on the direction.
    const KindLook kind = bundle.isBatch() ? KindLook {history_texts::kKindFolder,
                              kindLook(TransferContentKind::file, rep.direction).icon}
                                           : kindLook(rep.contentKind, rep.direction);
    const StatusLook status = statusLook(rep.phase, rep.direction);

    HistoryTimelineItem item;
    item.id = rep.transferId;
    item.kindLabel = historyText(kind.label);
    item.statusText = historyText(status.label);
    item.statusBackground = status.background;
    item.statusForeground = status.foreground;
    item.icon = kind.icon;
    item.iconBackground = rep.direction == TransferDirection::outgoing ? kLightBlue : kAmberIcon;
    item.iconForeground = kNavy;
    item.title = bundle.title();
    item.subtitle = fileSubtitle(rep, bundle.itemCount() == 1, bundle.peerLabel());
    item.body = nonEmpty(rep.failureMessage.value_or(QString()));
    item.sortMs = bundle.sortMs();
    // For a batch this is the aggregate, so card code reads one record in either case; the single
    // files remain in `bundle`.
    item.record = rep;
    item.bundle = bundle;
    return item;
}

QList<HistoryTimelineItem> orderHistoryTimeline(
    const QList<HistoryEntry> &history, const QList<HistoryTransferBundle> &bundles)
{
    QList<HistoryTimelineItem> items;
    items.reserve(history.size() + bundles.size());
    for (const HistoryEntry &entry : history)
        items.append(HistoryTimelineItem::clipboard(entry));
    for (const HistoryTransferBundle &bundle : bundles)
        items.append(HistoryTimelineItem::fileBundle(bundle));
    // Newest first, and equal times by ascending id, so the order does not depend on the input: c
    // at 300 and b and a at 200 give c, a, b.
    std::stable_sort(
        items.begin(), items.end(), [](const HistoryTimelineItem &a, const HistoryTimelineItem &b) {
            if (a.sortMs != b.sortMs)
                return a.sortMs > b.sortMs;
            return a.id < b.id;
        });
    return items;
}

// --- Card content ---

QString historyCardTimeText(qint64 ms)
{
    // Month names stay English whatever the system's language, while the time is given in the
    // local time zone.
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return english.toString(
        QDateTime::fromMSecsSinceEpoch(ms).toLocalTime(), QStringLiteral("MMM d · HH:mm"));
}

QString historyProgressPercentText(std::optional<double> fraction)
{
    if (!fraction)
        return historyText(history_texts::kProgressWorking);
    // Rounded to the nearest whole number: 0.426 gives "43%", and 0.996 already gives "100%".
    return QString::number(std::llround(*fraction * 100.0)) + QLatin1Char('%');
}

QString historyProgressLine(const FileTransferRecord &record)
{
    QString line = history_texts::progressOf(
        formatHistoryBytes(record.bytesTransferred), formatHistoryBytes(record.fileSizeBytes));
    // The time left comes before the speed; either is left out together with its dot when it is
    // unknown.
    if (const auto left = historyProgressTimeRemainingLabel(record))
        line += QStringLiteral(" · ") + *left;
    if (const auto speed = historyProgressSpeedLabel(record))
        line += QStringLiteral(" · ") + *speed;
    return line;
}

namespace {

// Boxes for the phases in which no bytes move. They carry no percentage or fraction, and as
// isMovingBytes excludes these phases, a card never shows this box and the progress box together.
std::optional<HistoryCardBox> phaseBox(TransferPhase phase, bool folder)
{
    using namespace history_texts;
    switch (phase) {
    case TransferPhase::preparing:
        return HistoryCardBox {historyText(folder ? kPreparingFolder : kPreparingFile),
            QStringLiteral("hourglass"), {}, std::nullopt, historyText(kPreparingLine)};
    case TransferPhase::verifying:
        return HistoryCardBox {historyText(folder ? kVerifyingFolder : kVerifyingFile),
            QStringLiteral("verified"), {}, std::nullopt, historyText(kVerifyingLine)};
    case TransferPhase::saving:
        return HistoryCardBox {historyText(folder ? kSavingFolder : kSavingFile),
            QStringLiteral("save"), {}, std::nullopt, historyText(kSavingLine)};
    default:
        return std::nullopt;
    }
}

QString openIcon(TransferOpenAction action)
{
    switch (action) {
    case TransferOpenAction::play:
        return QStringLiteral("play");
    case TransferOpenAction::view:
        return QStringLiteral("eye");
    case TransferOpenAction::open:
        break;
    }
    return QStringLiteral("openInNew");
}

// The first `limit` characters, never ending inside a surrogate pair.
QString displayCut(const QString &body)
{
    if (body.size() <= kHistoryCardBodyDisplayChars)
        return body;
    qsizetype end = kHistoryCardBodyDisplayChars;
    // Sizes count UTF-16 units. If an emoji begins on the last unit that fits, the cut falls one
    // unit earlier and drops it whole.
    if (body.at(end - 1).isHighSurrogate())
        --end;
    return body.left(end);
}

} // namespace

HistoryCardContent historyCardContent(const HistoryTimelineItem &item)
{
    using namespace history_texts;
    HistoryCardContent content;
    content.timeText = historyCardTimeText(item.sortMs);
    // Only the shown text is shortened; `item.body` keeps all of it.
    if (item.body)
        content.bodyDisplay = displayCut(*item.body);

    // Clipboard cards end here, without progress, phase box or file buttons.
    if (item.entry) {
        content.buttons = {
            {HistoryCardAction::copy, historyText(kCopy), QStringLiteral("copy"), false},
            {HistoryCardAction::send, historyText(kSend), QStringLiteral("arrowUpward"), true},
        };
        return content;
    }
    if (!item.record)
        return content;

    const FileTransferRecord &rep = *item.record;
    // For a batch, `rep` is the aggregate, so "active" follows the phase of the whole batch and
    // not that of a single file.
    content.isFolder = item.bundle && item.bundle->isBatch();
    content.isActive = isMovingBytes(rep);
    const bool incoming = rep.direction == TransferDirection::incoming;
    if (content.isActive) {
        const std::optional<double> fraction = rep.progressFraction();
        const char *title = incoming ? (content.isFolder ? kReceivingFolder : kReceivingFile)
                                     : (content.isFolder ? kSendingFolder : kSendingFile);
        content.progress = HistoryCardBox {historyText(title),
            incoming ? QStringLiteral("download") : QStringLiteral("upload"),
            historyProgressPercentText(fraction), fraction, historyProgressLine(rep)};
    }
    content.phase = phaseBox(rep.phase, content.isFolder);

    // Tested before the saved path: a batch may already have saved files while others still
    // arrive, and then cancelling is the only button.
    if (content.isActive && incoming) {
        content.buttons = {{HistoryCardAction::cancelReceive, historyText(kCancelReceive),
            QStringLiteral("close"), false}};
    } else if (!rep.savedPath.value_or(QString()).isEmpty()) {
        const HistoryCardButton reveal {HistoryCardAction::reveal, historyText(kReveal),
            QStringLiteral("folder"), !content.isFolder};
        // A folder has no single kind of content to open, so it can only be revealed.
        if (content.isFolder) {
            content.buttons = {reveal};
        } else {
            // The kind of content decides both the label and the icon of the open button, for
            // example a play icon where playing is the preferred action.
            const TransferContentMetadata metadata = rep.metadata();
            content.buttons = {{HistoryCardAction::open, metadata.openActionLabel(),
                                   openIcon(metadata.preferredOpenAction()), true},
                reveal};
        }
    }
    return content;
}

} // namespace paxlume
