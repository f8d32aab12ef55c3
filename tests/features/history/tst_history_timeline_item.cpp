/*
 * Checks without a window how transfer records and clipboard entries turn into timeline items, and
 * those into the texts, boxes and buttons of a card. Small builders make records from a shorthand;
 * the tests then group them or wrap them in a bundle directly, read the bundle's combined values,
 * and follow them through the timeline item to the card content. Many tests are tables: a slot
 * ending in _data adds the rows, and the slot of the same name runs once for each row. An absent
 * result is folded into the table's marker for none before it is compared. The tests share no
 * records, only the locale and time zone set before the first of them runs.
 */
#include "features/history/models/history_timeline_item.h"
#include "features/history/presentation/history_texts.h"

#include <QLocale>
#include <QTest>

using namespace paxlume;

// Test tables carry their columns as QVariant, which needs these types declared. The declarations
// have to stand outside any namespace and ahead of the first addColumn or QFETCH that uses them.
Q_DECLARE_METATYPE(TransferPhase)
Q_DECLARE_METATYPE(ClipboardDirection)
Q_DECLARE_METATYPE(HistoryTimelineItem)
Q_DECLARE_METATYPE(QList<FileTransferRecord>)
Q_DECLARE_METATYPE(std::optional<double>)
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// A record in the shorthand of the tables: "in:saved" or "out:sending".
FileTransferRecord record(const QString &id, const QString &shorthand = QStringLiteral("in:saved"))
{
    // The file name comes from the id, so a text such as "d.bin failed" can be traced to its
    // record. Both times are 1000 unless a test changes them.
    FileTransferRecord r;
    r.transferId = id;
    r.fileName = id + QStringLiteral(".bin");
    r.sourceLabel = QStringLiteral("Phone");
    r.targetLabel = QStringLiteral("Laptop");
    // The shorthand needs exactly one colon with the enum's own name after it, since part 1 is
    // read without a check. "in:saved" gives incoming and saved.
    const QStringList parts = shorthand.split(QLatin1Char(':'));
    // Anything other than "in" counts as outgoing, so a misspelt direction would go unnoticed.
    r.direction = parts.at(0) == QLatin1String("in") ? TransferDirection::incoming
                                                     : TransferDirection::outgoing;
    r.phase = enumFromName<TransferPhase>(parts.at(1).toStdString());
    r.createdAtMs = 1000;
    r.updatedAtMs = 1000;
    return r;
}

// Records of one group: a batch when `batch`, else the same batch id with a trailing blank on
// all but the first, which groups them but makes no batch.
HistoryTransferBundle bundleOf(const QStringList &shorthands, bool batch)
{
    // Built by hand and not by the grouping function, so a row can state its records in exactly
    // the order it needs. The ids run t0, t1 and so on.
    HistoryTransferBundle bundle;
    for (qsizetype i = 0; i < shorthands.size(); ++i) {
        FileTransferRecord r = record(QStringLiteral("t%1").arg(i), shorthands.at(i));
        // The condition reads as (batch || i == 0). Without `batch`, two records get "B" and "B ":
        // equal once trimmed, but the second is compared as it stands and so the bundle is no
        // batch.
        r.batchId = batch || i == 0 ? QStringLiteral("B") : QStringLiteral("B ");
        bundle.records.append(r);
    }
    return bundle;
}

// Stamps its own copy of the records. A single record stays a single file even with a batch id, so
// give it at least two to get a batch.
HistoryTransferBundle batchOf(QList<FileTransferRecord> records, const QString &batchId = "B")
{
    for (FileTransferRecord &r : records)
        r.batchId = batchId;
    return HistoryTransferBundle {records};
}

// An absent message and a blank one are different inputs here, and the failure texts treat both as
// no message.
FileTransferRecord failedWith(const QString &id, std::optional<QString> message)
{
    FileTransferRecord r = record(id, QStringLiteral("in:failed"));
    r.failureMessage = std::move(message);
    return r;
}

} // namespace

class TestHistoryTimelineItem : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The formatters must not follow the user's locale: a German one would write "1,0 KB".
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        // The card time is expected as 09:15, which holds only in UTC.
        qputenv("TZ", "UTC");
    }

    void formatsBytes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("below a KB") << qint64(1023) << "1023 B";
        QTest::newRow("one KB") << qint64(1024) << "1.0 KB";
        // 1280 / 1024 is exactly 1.25. The tie goes up to 1.3, where rounding to even would give
        // 1.2.
        QTest::newRow("tie rounds up") << qint64(1280) << "1.3 KB";
        // 1075 / 1024 is about 1.0498, just under the tie, and stays at 1.0.
        QTest::newRow("below rounding") << qint64(1075) << "1.0 KB";
        // The unit is chosen from the bytes before rounding. One byte short of a MB is still KB,
        // and 1023.999 then rounds to 1024.0.
        QTest::newRow("largest KB") << qint64(1'048'575) << "1024.0 KB";
        QTest::newRow("one MB") << qint64(1'048'576) << "1.0 MB";
        // A number of four digits gets no grouping mark, which a locale-aware formatter could put
        // after the 1.
        QTest::newRow("MB, no grouping") << qint64(1'073'741'823) << "1024.0 MB";
        QTest::newRow("one GB") << qint64(1'073'741'824) << "1.0 GB";
        // GB is the largest unit here, so the number just grows. The qint64 factor makes the
        // product 64 bits wide; 5000 GB in bytes does not fit into 32.
        QTest::newRow("thousands of GB, no grouping")
            << qint64(5000) * 1'073'741'824 << "5000.0 GB";
    }
    void formatsBytes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatHistoryBytes(bytes), text);
    }

    void labelsSpeed_data()
    {
        QTest::addColumn<std::optional<double>>("speed");
        QTest::addColumn<QString>("label"); // empty: none
        QTest::newRow("absent") << std::optional<double>() << "";
        // A stalled transfer has no label at all, rather than "0 KB/s".
        QTest::newRow("zero") << std::optional<double>(0) << "";
        QTest::newRow("negative") << std::optional<double>(-5) << "";
        // 2560 / 1024 is 2.5, and the tie goes up. KB are shown whole, MB with one decimal.
        QTest::newRow("KB tie rounds up") << std::optional<double>(2560) << "3 KB/s";
        // Any speed above zero is labelled, even where it rounds down: 100 / 1024 is about 0.1.
        QTest::newRow("below a KB") << std::optional<double>(100) << "0 KB/s";
        // As with the sizes, the unit is chosen first, so 1023.999 KB reads 1024 KB and not 1.0
        // MB.
        QTest::newRow("just below a MB") << std::optional<double>(1'048'575) << "1024 KB/s";
        QTest::newRow("one MB") << std::optional<double>(1'048'576) << "1.0 MB/s";
        QTest::newRow("MB with a decimal") << std::optional<double>(1'572'864) << "1.5 MB/s";
    }
    void labelsSpeed()
    {
        QFETCH(std::optional<double>, speed);
        QFETCH(QString, label);
        FileTransferRecord r;
        r.smoothedBytesPerSec = speed;
        QCOMPARE(historyProgressSpeedLabel(r).value_or(QString()), label);
    }

    void labelsTimeRemaining_data()
    {
        QTest::addColumn<std::optional<qint64>>("etaMs");
        QTest::addColumn<QString>("label"); // empty: none
        using Eta = std::optional<qint64>;
        QTest::newRow("one hour") << Eta(3'600'000) << "1h left";
        QTest::newRow("an hour and a half") << Eta(5'400'000) << "1h 30m left";
        // 3659 seconds are 1 hour, 0 minutes and 59 seconds. The seconds are dropped, not rounded
        // into a minute, and a minute part of zero is left out.
        QTest::newRow("hours ignore seconds") << Eta(3'659'000) << "1h left";
        // Below an hour minutes are rounded: 90 seconds are 1.5 minutes and become 2, while the 89
        // of the next row are 1.48 and become 1.
        QTest::newRow("90 seconds round up") << Eta(90'000) << "2m left";
        QTest::newRow("89 seconds") << Eta(89'000) << "1m left";
        // The hour form starts at 3600 seconds as given. 3570 seconds are below that, so they stay
        // in minutes, where 59.5 rounds up to 60.
        QTest::newRow("59m 30s reads 60m") << Eta(3'570'000) << "60m left";
        QTest::newRow("45 seconds") << Eta(45'000) << "45s left";
        // Half a second is rounded up to 1, so a transfer still running does not read "0s left".
        QTest::newRow("half a second") << Eta(500) << "1s left";
        // No time left gives no label, the same as an unknown time.
        QTest::newRow("zero") << Eta(0) << "";
        QTest::newRow("absent") << Eta() << "";
    }
    void labelsTimeRemaining()
    {
        QFETCH(std::optional<qint64>, etaMs);
        QFETCH(QString, label);
        FileTransferRecord r;
        r.etaMs = etaMs;
        QCOMPARE(historyProgressTimeRemainingLabel(r).value_or(QString()), label);
    }

    // Four records in three groups: x and z both trim to "B", y has only blanks and w no batch id
    // at all. The last two stay apart, since a blank id must not become a group of its own.
    void groupsByTrimmedBatchIdInFirstSeenOrder()
    {
        FileTransferRecord x = record("x");
        x.batchId = QStringLiteral("B");
        FileTransferRecord y = record("y");
        y.batchId = QStringLiteral("   ");
        FileTransferRecord z = record("z");
        z.batchId = QStringLiteral(" B ");
        FileTransferRecord w = record("w");
        const QList<HistoryTransferBundle> bundles = groupHistoryTransferBundles({x, y, z, w});
        QCOMPARE(bundles.size(), 3);
        QCOMPARE(bundles.at(0).records.size(), 2);
        // z joins x although y came in between: a group keeps the place of its first record and
        // later ones are added to it.
        QCOMPARE(bundles.at(0).records.at(1).transferId, "z");
        QCOMPARE(bundles.at(1).records.first().transferId, "y");
        QCOMPARE(bundles.at(2).records.first().transferId, "w");
    }

    // Grouping trims both ids, but the batch check trims only the first record's and compares the
    // others as they stand. The same two ids therefore form one group in either order, yet a batch
    // only when the padded id comes first.
    void comparesOtherBatchIdsUntrimmed_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("isBatch");
        QTest::newRow("B1 then B1 with a blank") << "B1"
                                                 << "B1 " << false;
        QTest::newRow("B1 with a blank then B1") << "B1 "
                                                 << "B1" << true;
    }
    void comparesOtherBatchIdsUntrimmed()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, isBatch);
        FileTransferRecord a = record("a");
        a.batchId = first;
        a.relativePath = QStringLiteral("Photos/a.jpg");
        FileTransferRecord b = record("b");
        b.batchId = second;
        b.relativePath = QStringLiteral("Photos/b.jpg");
        const QList<HistoryTransferBundle> bundles = groupHistoryTransferBundles({a, b});
        QCOMPARE(bundles.size(), 1);
        const HistoryTransferBundle &bundle = bundles.first();
        QCOMPARE(bundle.isBatch(), isBatch);
        QCOMPARE(bundle.batchId().has_value(), isBatch);
        // A batch is titled by its common folder. Without one the title falls back to the first
        // record's file name, although both paths lie in Photos.
        QCOMPARE(bundle.title(), isBatch ? "Photos" : "a.bin");
        // The representative of a batch takes the trimmed batch id as its own, "B1" even where the
        // first record says "B1 ". Otherwise it is the first record.
        QCOMPARE(bundle.representative().transferId, isBatch ? "B1" : "a");
        // The wording is the same in both rows: two records read as a folder whether or not they
        // are a batch.
        QCOMPARE(HistoryTimelineItem::fileBundle(bundle).subtitle, "Received folder from Phone.");
    }

    void showsOneRecordBatchAsSingleFile()
    {
        FileTransferRecord r = record("t1");
        r.batchId = QStringLiteral("B1");
        r.fileName = QStringLiteral("a.jpg");
        r.fileSizeBytes = 2048;
        r.contentKind = TransferContentKind::image;
        r.mimeType = QStringLiteral("image/jpeg");
        const HistoryTransferBundle bundle {{r}};
        // A batch id is not enough, it takes more than one record. Everything below then follows
        // the file itself and not a folder.
        QVERIFY(!bundle.isBatch());
        // Comparing the JSON covers the fields written to it at once: the record must come through
        // unchanged, not rebuilt with cleared values as for a real batch.
        QVERIFY(bundle.representative().toJson() == r.toJson());
        const HistoryTimelineItem item = HistoryTimelineItem::fileBundle(bundle);
        QCOMPARE(item.id, "t1");
        QCOMPARE(item.title, "a.jpg");
        QCOMPARE(item.kindLabel, "Image");
        QCOMPARE(item.icon, HistoryItemIcon::image);
        QCOMPARE(item.subtitle, "Received from Phone.");
    }

    void findsFolderName_data()
    {
        QTest::addColumn<QStringList>("relativePaths"); // "-" for absent
        QTest::addColumn<QString>("folder"); // empty: none
        QTest::addColumn<QString>("title");
        // The folder is the first segment of the paths; what lies deeper does not matter.
        QTest::newRow("one folder, nested")
            << QStringList {"Photos/a.jpg", "Photos/sub/b.jpg"} << "Photos"
            << "Photos";
        // When the paths disagree there is no folder name, and the title counts the records
        // instead.
        QTest::newRow("two folders") << QStringList {"Photos/a.jpg", "Other/b.jpg"} << ""
                                     << "2 files";
        // A path with a leading slash has no say: it neither gives a folder name nor spoils the
        // one that the other path gives.
        QTest::newRow("leading slash names no folder")
            << QStringList {"/Elsewhere/a.jpg", "Photos/b.jpg"} << "Photos"
            << "Photos";
        QTest::newRow("only leading slashes")
            << QStringList {"/Photos/a.jpg", "/Photos/b.jpg"} << ""
            << "2 files";
        // Backslashes separate like slashes, a run of separators counts as one, and blanks around
        // the path are trimmed. All three paths thus begin with "Photos".
        QTest::newRow("backslashes and runs")
            << QStringList {"Photos\\a.jpg", "Photos//\\b.jpg", " Photos/c.jpg "} << "Photos"
            << "Photos";
        QTest::newRow("absent and blank skipped")
            << QStringList {"-", "  ", "Photos/c.jpg"} << "Photos"
            << "Photos";
        QTest::newRow("none at all") << QStringList {"-", "-", "-"} << ""
                                     << "3 files";
    }
    void findsFolderName()
    {
        QFETCH(QStringList, relativePaths);
        QFETCH(QString, folder);
        QFETCH(QString, title);
        QList<FileTransferRecord> records;
        for (const QString &path : relativePaths) {
            FileTransferRecord r = record(QString::number(records.size()));
            // "-" leaves the path unset, while a row's blank path is set as it stands. The two
            // inputs differ but must be skipped alike.
            if (path != QLatin1String("-"))
                r.relativePath = path;
            records.append(r);
        }
        const HistoryTransferBundle bundle = batchOf(records);
        QCOMPARE(bundle.folderName().value_or(QString()), folder);
        QCOMPARE(bundle.title(), title);
    }

    // The number in a row's name is the rank of its rule. From rule 4 on, a row often pairs the
    // phase it expects with one of lower rank, so that swapping two rules makes a row fail.
    void aggregatesPhase_data()
    {
        QTest::addColumn<QStringList>("records");
        QTest::addColumn<bool>("batch");
        QTest::addColumn<TransferPhase>("phase");
        using P = TransferPhase;
        QTest::newRow("1 every record saved")
            << QStringList {"in:saved", "in:saved"} << true << P::saved;
        // In a batch one running file decides for the whole, however many are already saved.
        QTest::newRow("2 incoming batch with one downloading")
            << QStringList {"in:saved", "in:downloading"} << true << P::downloading;
        // For an incoming batch verifying counts as downloading, so the card does not flicker
        // between phases as its files finish one by one. Row 7 shows that a group which is no
        // batch does report verifying.
        QTest::newRow("2 incoming batch verifying")
            << QStringList {"in:verifying", "in:saved"} << true << P::downloading;
        // The same holds for sending: an outgoing batch with a file still in preparation is
        // already shown as sending.
        QTest::newRow("3 outgoing batch preparing")
            << QStringList {"out:saved", "out:preparing"} << true << P::sending;
        QTest::newRow("4 downloading")
            << QStringList {"out:saved", "in:downloading"} << false << P::downloading;
        QTest::newRow("5 sending")
            << QStringList {"in:saved", "out:sending"} << false << P::sending;
        QTest::newRow("6 saving") << QStringList {"in:verifying", "in:saving"} << false
                                  << P::saving;
        QTest::newRow("7 verifying")
            << QStringList {"in:preparing", "in:verifying"} << false << P::verifying;
        QTest::newRow("8 preparing")
            << QStringList {"in:waitingForAccept", "in:preparing"} << false << P::preparing;
        // A file that waits for an answer outranks one that failed, since the user can still act
        // on it.
        QTest::newRow("9 waiting for accept")
            << QStringList {"in:failed", "in:waitingForAccept"} << false << P::waitingForAccept;
        QTest::newRow("10 every record rejected")
            << QStringList {"in:rejected", "in:rejected"} << false << P::rejected;
        // A batch, but with no file running, so rule 2 passes it by. One failure is enough even
        // with a saved file beside it, and rule 10 does not apply because not all were rejected.
        QTest::newRow("11 failed")
            << QStringList {"in:rejected", "in:failed", "in:saved"} << true << P::failed;
        // The offered file wins although the rejected one comes first: the first record counts
        // only when no rule before has matched.
        QTest::newRow("12 offered")
            << QStringList {"out:rejected", "out:offered"} << false << P::offered;
        QTest::newRow("13 waiting for target")
            << QStringList {"out:saved", "out:waitingForTarget"} << false << P::waitingForTarget;
        // Only some are rejected and nothing failed, so the phase of the first record is taken. In
        // the opposite order it would be saved.
        QTest::newRow("14 otherwise the first")
            << QStringList {"in:rejected", "in:saved"} << false << P::rejected;
    }
    void aggregatesPhase()
    {
        QFETCH(QStringList, records);
        QFETCH(bool, batch);
        QFETCH(TransferPhase, phase);
        const HistoryTransferBundle bundle = bundleOf(records, batch);
        // Guards the table itself: if the fixture did not give the intended kind of bundle, the
        // row would test another rule than its name says.
        QCOMPARE(bundle.isBatch(), batch);
        QCOMPARE(bundle.aggregatePhase(), phase);
    }

    void showsBatchWithOneSavedAsReceivingWithSummedSpeed()
    {
        QList<FileTransferRecord> records {record("a", "in:saved"), record("b", "in:downloading"),
            record("c", "in:downloading"), record("d", "in:downloading")};
        // Must not be added: the sum takes only the files under way, 1000 + 3000 + 0 = 4000.
        records[0].smoothedBytesPerSec = 9999; // left over from its download
        records[1].smoothedBytesPerSec = 1000;
        records[2].smoothedBytesPerSec = 3000;
        records[3].smoothedBytesPerSec = 0;
        for (FileTransferRecord &r : records)
            r.fileSizeBytes = 10'000;
        records[0].bytesTransferred = 10'000;
        records[1].bytesTransferred = 4'000;
        const HistoryTransferBundle bundle = batchOf(records);
        QCOMPARE(bundle.aggregateBytesPerSec(), 4000.0);
        // 40,000 - 14,000 bytes at 4,000 B/s.
        QCOMPARE(bundle.aggregateEtaMs(), qint64(6500));
        const HistoryTimelineItem item = HistoryTimelineItem::fileBundle(bundle);
        QCOMPARE(item.statusText, "Receiving");
        QCOMPARE(item.kindLabel, "Folder");
        QCOMPARE(item.subtitle, "Receiving folder from Phone.");
        // The item carries the combined record, not that of the first file, whose own speed is
        // still 9999.
        QCOMPARE(item.record->smoothedBytesPerSec, 4000.0);
        // 14,000 of 40,000 bytes: the saved file counts in full, and the two files without bytes
        // count with their size.
        QCOMPARE(item.record->progressFraction(), 0.35);
    }

    void estimatesBundleTimeWithinBounds_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("transferred");
        QTest::addColumn<std::optional<qint64>>("etaMs");
        using Eta = std::optional<qint64>;
        // 1000 bytes at 3000 B/s take 333.33 ms.
        QTest::newRow("rounded to the nearest ms") << qint64(1000) << qint64(0) << Eta(333);
        // Nothing left gives no estimate rather than zero.
        QTest::newRow("nothing left") << qint64(1000) << qint64(1000) << Eta();
        // More bytes than the size would make the rest negative; that too gives no estimate.
        QTest::newRow("more transferred than the size") << qint64(1000) << qint64(5000) << Eta();
        // A size of 0 means unknown, so there is no rest to divide even though bytes have come in.
        QTest::newRow("unknown size") << qint64(0) << qint64(500) << Eta();
    }
    void estimatesBundleTimeWithinBounds()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, transferred);
        QFETCH(std::optional<qint64>, etaMs);
        FileTransferRecord r = record("a", "in:downloading");
        r.fileSizeBytes = size;
        r.bytesTransferred = transferred;
        r.smoothedBytesPerSec = 3000;
        QCOMPARE(HistoryTransferBundle {{r}}.aggregateEtaMs(), etaMs);
    }

    void writesFailureText_data()
    {
        QTest::addColumn<QList<FileTransferRecord>>("records");
        QTest::addColumn<QString>("text"); // empty: none
        const FileTransferRecord saved = record("s", "in:saved");
        // Both saved files count towards the 2 of 3, and the cancel message selects the wording.
        // The message itself is not shown.
        QTest::newRow("saved before a cancel")
            << QList {saved, saved, failedWith("c", "Transfer cancelled on this device.")}
            << "2 of 3 files were saved before the transfer was cancelled.";
        // The cancel is recognised in any case and with one L as well as two. The failed file
        // without a message changes nothing but the total.
        QTest::newRow("CANCELED in capitals")
            << QList {saved, failedWith("c", "Peer CANCELED it"), failedWith("d", std::nullopt)}
            << "1 of 3 files were saved before the transfer was cancelled.";
        // A message of blanks counts as none, so the general sentence is used.
        QTest::newRow("partial save without messages")
            << QList {saved, failedWith("c", std::nullopt), failedWith("d", "   ")}
            << "1 of 3 files were saved. Some files could not be completed.";
        // c has no text and is passed over, so d is the first with a message and is quoted,
        // trimmed and with its file name. The cancel in e comes too late to select the cancel
        // wording.
        QTest::newRow("first failed record with a message") << QList {saved, failedWith("c", ""),
            failedWith("d", " Disk full "),
            failedWith("e", "cancelled")} << "1 of 4 files were saved. d.bin failed: Disk full";
        // A declined file is not a failed one: without any message there is nothing to explain.
        QTest::newRow("no messages") << QList {saved, record("r", "in:rejected")} << "";
        // With nothing saved there is no count to give, and a lone message is shown by itself,
        // trimmed.
        QTest::newRow("one message")
            << QList {failedWith("c", "  Checksum mismatch "), record("r", "in:rejected")}
            << "Checksum mismatch";
        // The count is of the records with a message: c and d make 2, while e has none.
        QTest::newRow("two messages without a partial save") << QList {failedWith("c", "A"),
            failedWith("d", "B"), failedWith("e", "")} << "2 files in this folder need attention.";
    }
    void writesFailureText()
    {
        QFETCH(QList<FileTransferRecord>, records);
        QFETCH(QString, text);
        const HistoryTransferBundle bundle = batchOf(records);
        QCOMPARE(bundle.failureText().value_or(QString()), text);
        // The batch card shows it as its body.
        QCOMPARE(HistoryTimelineItem::fileBundle(bundle).body.value_or(QString()), text);
    }

    void findsSavedRootPath_data()
    {
        QTest::addColumn<QStringList>("relativePaths");
        QTest::addColumn<QStringList>("savedPaths"); // "" for none
        QTest::addColumn<QString>("root"); // empty: none
        // The saved path ends in the record's relative path, so the part below Photos can be cut
        // off to find the folder itself. The first record was not saved and is skipped.
        QTest::newRow("folder root from a nested file")
            << QStringList {"Photos/a.jpg", "Photos/sub/b.jpg"}
            << QStringList {"", "/Users/u/Downloads/Box/Photos/sub/b.jpg"}
            << "/Users/u/Downloads/Box/Photos";
        // The file was saved as b(1).jpg, so its path no longer ends in the relative path and the
        // folder cannot be worked out that way. The directory that holds the saved file is taken
        // instead, one level deeper.
        QTest::newRow("saved under another name")
            << QStringList {"Photos/a.jpg", "Photos/sub/b.jpg"}
            << QStringList {"", "/Users/u/Downloads/Box/Photos/sub/b(1).jpg"}
            << "/Users/u/Downloads/Box/Photos/sub";
        // Doubled slashes and "." steps are cleaned away first, otherwise they would show up in
        // the result.
        QTest::newRow("unclean saved path")
            << QStringList {"Photos/a.jpg", "Photos/b.jpg"}
            << QStringList {"/d//x/./Photos/a.jpg", ""} << "/d/x/Photos";
        // Without a common folder the directory of the first saved file has to do.
        QTest::newRow("no folder name") << QStringList {"Photos/a.jpg", "Other/b.jpg"}
                                        << QStringList {"/d/Photos/a.jpg", ""} << "/d/Photos";
        QTest::newRow("nothing saved")
            << QStringList {"Photos/a.jpg", "Photos/b.jpg"} << QStringList {"", ""} << "";
    }
    void findsSavedRootPath()
    {
        QFETCH(QStringList, relativePaths);
        QFETCH(QStringList, savedPaths);
        QFETCH(QString, root);
        QList<FileTransferRecord> records;
        for (qsizetype i = 0; i < relativePaths.size(); ++i) {
            FileTransferRecord r = record(QString::number(i));
            r.relativePath = relativePaths.at(i);
            // Leaves the optional unset for a file that was not saved, instead of setting it to a
            // blank path.
            if (!savedPaths.at(i).isEmpty())
                r.savedPath = savedPaths.at(i);
            records.append(r);
        }
        QCOMPARE(batchOf(records).savedRootPath().value_or(QString()), root);
    }

    // For a single file the root is the file's own path, not its directory: "/d/a.bin" and not
    // "/d". Without a saved path there is none.
    void takesSingleFileSavedPathAsIs()
    {
        FileTransferRecord r = record("a");
        QCOMPARE(HistoryTransferBundle {{r}}.savedRootPath(), std::nullopt);
        r.savedPath = QStringLiteral("/d/a.bin");
        QCOMPARE(HistoryTransferBundle {{r}}.savedRootPath(), "/d/a.bin");
    }

    void buildsAggregateRecordClearingAbsentValues()
    {
        // The first record is filled with values that belong to one file alone. Copied into the
        // combined record they would describe the whole folder wrongly.
        FileTransferRecord a = record("a", "in:saved");
        a.relativePath = QStringLiteral("Photos/a.jpg");
        a.savedPath = QStringLiteral("/d/Photos/a.jpg");
        a.mimeType = QStringLiteral("image/jpeg");
        a.contentKind = TransferContentKind::image;
        a.checksumSha256 = QStringLiteral("abc");
        a.smoothedBytesPerSec = 10; // stale: the file is saved
        a.etaMs = 7;
        a.failureMessage = QStringLiteral("old");
        a.fileSizeBytes = 100;
        a.bytesTransferred = 100;
        a.updatedAtMs = 5000;
        FileTransferRecord b = record("b", "in:waitingForAccept");
        b.relativePath = QStringLiteral("Photos/b.jpg");
        b.fileSizeBytes = 50;
        b.updatedAtMs = 9000;
        const FileTransferRecord rep = batchOf({a, b}, QStringLiteral("batch-1")).representative();
        QCOMPARE(rep.transferId, "batch-1");
        QCOMPARE(rep.fileName, "Photos");
        // 100 + 50 bytes, of which only the first file's 100 have arrived.
        QCOMPARE(rep.fileSizeBytes, 150);
        QCOMPARE(rep.bytesTransferred, 100);
        QCOMPARE(rep.checksumSha256, "");
        // One file saved and one waiting: no running or failed file outranks the waiting one.
        QCOMPARE(rep.phase, TransferPhase::waitingForAccept);
        QCOMPARE(rep.savedPath, "/d/Photos");
        QCOMPARE(rep.relativePath, "Photos");
        QCOMPARE(rep.mimeType, std::nullopt);
        // The kinds and MIME types of single files are not carried over, so a folder of pictures
        // is not taken for one picture.
        QCOMPARE(rep.contentKind, TransferContentKind::file);
        // The only message in the batch is kept, even though its record is saved.
        QCOMPARE(rep.failureMessage, "old");
        // No file is under way, so the 10 B/s and 7 ms left over in the first record must not come
        // through.
        QCOMPARE(rep.smoothedBytesPerSec, std::nullopt);
        QCOMPARE(rep.etaMs, std::nullopt);
        // The latest update of any file, here the second one's.
        QCOMPARE(rep.updatedAtMs, 9000);
        QCOMPARE(rep.createdAtMs, a.createdAtMs);
        QCOMPARE(rep.direction, TransferDirection::incoming);
    }

    void sortsBundleByCreationOrUpdate()
    {
        FileTransferRecord a = record("a");
        a.createdAtMs = 0;
        a.updatedAtMs = 7000;
        FileTransferRecord b = record("b");
        b.createdAtMs = 5000;
        b.updatedAtMs = 99'000;
        // The first record has no creation time, so its update time of 7000 stands in. The second
        // was created at 5000, and its far later update must not move the card up.
        QCOMPARE(batchOf({a, b}).sortMs(), 7000);
    }

    void buildsClipboardItems_data()
    {
        QTest::addColumn<ClipboardDirection>("direction");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QColor>("background");
        QTest::newRow("sent") << ClipboardDirection::local << "Sent"
                              << "Sent from this device." << QColor(0xD8, 0xEC, 0xFF);
        // The device name holds "%2" on purpose: it must appear as written, which fails if the
        // name is put into the text and the result is then formatted again.
        QTest::newRow("received") << ClipboardDirection::remote << "Received"
                                  << "Received from Pixel %2." << QColor(0xCF, 0xEA, 0xEA);
    }
    void buildsClipboardItems()
    {
        QFETCH(ClipboardDirection, direction);
        QFETCH(QString, status);
        QFETCH(QString, subtitle);
        QFETCH(QColor, background);
        HistoryEntry entry;
        entry.eventId = QStringLiteral("e1");
        entry.text = QStringLiteral("hello");
        entry.sourceLabel = QStringLiteral("Pixel %2");
        entry.createdAtMs = 42;
        entry.direction = direction;
        const HistoryTimelineItem item = HistoryTimelineItem::clipboard(entry);
        QCOMPARE(item.id, "e1");
        QCOMPARE(item.kindLabel, "Clipboard");
        QCOMPARE(item.statusText, status);
        QCOMPARE(item.subtitle, subtitle);
        QCOMPARE(item.title, "Pixel %2");
        QCOMPARE(item.body, "hello");
        QCOMPARE(item.sortMs, 42);
        QCOMPARE(item.icon, HistoryItemIcon::clipboard);
        QCOMPARE(item.statusBackground, background);
        QCOMPARE(item.iconBackground, background);
        QCOMPARE(item.statusForeground, QColor(0x1A, 0x1B, 0x4B));
        QCOMPARE(item.iconForeground, QColor(0x1A, 0x1B, 0x4B));
        // A clipboard item carries its entry and neither record nor bundle, so code that handles
        // file cards must check before using those.
        QVERIFY(item.entry && !item.record && !item.bundle);
    }

    void colorsFileItems_data()
    {
        QTest::addColumn<QString>("shorthand");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QColor>("chip");
        QTest::addColumn<QColor>("chipText");
        QTest::addColumn<QString>("subtitle");
        const QColor navy(0x1A, 0x1B, 0x4B);
        QColor amber(0xFF, 0xE3, 0xBD);
        // Set with the same call and value as a colour built from a float opacity would be,
        // because the comparison of the colours is exact.
        amber.setAlphaF(0.85f);
        const QColor blue(0xD8, 0xEC, 0xFF);
        QTest::newRow("waiting") << "out:waitingForTarget"
                                 << "Waiting" << amber << navy << "Sent file to Laptop.";
        // The phase is the same as in the next row. Only the direction decides between waiting for
        // the other side and being asked oneself.
        QTest::newRow("awaiting approval")
            << "out:waitingForAccept"
            << "Awaiting approval" << amber << navy << "Sent file to Laptop.";
        QTest::newRow("needs approval")
            << "in:waitingForAccept"
            << "Needs approval" << amber << navy << "Received from Phone.";
        QTest::newRow("preparing") << "out:preparing"
                                   << "Preparing" << blue << navy << "Preparing file for Laptop.";
        QTest::newRow("sending") << "out:sending"
                                 << "Sending" << blue << navy << "Sending file to Laptop.";
        QTest::newRow("receiving") << "in:downloading"
                                   << "Receiving" << blue << navy << "Receiving from Phone.";
        QTest::newRow("verifying")
            << "in:verifying"
            << "Verifying" << blue << navy << "Verifying the file from Phone.";
        QTest::newRow("saving") << "in:saving"
                                << "Saving" << blue << navy << "Saving the file from Phone.";
        QTest::newRow("saved") << "in:saved"
                               << "Saved" << QColor(0xDF, 0xF5, 0xEA) << QColor(0x1A, 0x7F, 0x4B)
                               << "Received from Phone.";
        QTest::newRow("declined") << "out:rejected"
                                  << "Declined" << QColor(0xFF, 0xE3, 0xDE)
                                  << QColor(0xB3, 0x3A, 0x24) << "Sent file to Laptop.";
        QTest::newRow("failed") << "in:failed"
                                << "Failed" << QColor(0xFF, 0xE3, 0xDE) << QColor(0xB3, 0x3A, 0x24)
                                << "Received from Phone.";
    }
    void colorsFileItems()
    {
        QFETCH(QString, shorthand);
        QFETCH(QString, status);
        QFETCH(QColor, chip);
        QFETCH(QColor, chipText);
        QFETCH(QString, subtitle);
        const FileTransferRecord r = record("t", shorthand);
        const HistoryTimelineItem item = HistoryTimelineItem::fileBundle({{r}});
        QCOMPARE(item.statusText, status);
        QCOMPARE(item.statusBackground, chip);
        QCOMPARE(item.statusForeground, chipText);
        QCOMPARE(item.subtitle, subtitle);
        // The icon's colour depends on the direction alone, whatever the phase does to the chip:
        // opaque blue for outgoing, amber at 70% for incoming.
        QColor iconBackground = r.direction == TransferDirection::outgoing
            ? QColor(0xD8, 0xEC, 0xFF)
            : QColor(0xFF, 0xE3, 0xBD);
        if (r.direction == TransferDirection::incoming)
            iconBackground.setAlphaF(0.70f);
        QCOMPARE(item.iconBackground, iconBackground);
        // These records have no particular content kind, so the direction picks the icon. A known
        // kind such as an image brings its own.
        QCOMPARE(item.icon,
            r.direction == TransferDirection::outgoing ? HistoryItemIcon::folderUpload
                                                       : HistoryItemIcon::folderZip);
    }

    void ordersTimelineNewestFirstThenById()
    {
        HistoryEntry b;
        b.eventId = QStringLiteral("b");
        b.createdAtMs = 500;
        HistoryEntry upper = b;
        upper.eventId = QStringLiteral("B");
        HistoryEntry newest = b;
        newest.eventId = QStringLiteral("z");
        newest.createdAtMs = 900;
        FileTransferRecord file = record("a");
        // The update time stays at 1000. If it counted, the file would come before z at 900, so
        // the expected order also shows that creation time is used.
        file.createdAtMs = 500;
        const QList<HistoryTimelineItem> items
            = orderHistoryTimeline({b, upper, newest}, {HistoryTransferBundle {{file}}});
        QStringList ids;
        for (const HistoryTimelineItem &item : items)
            ids << item.id;
        // Three items share the time 500 and are ordered by id with case taken into account: "B"
        // sorts before "a", where a comparison that ignores case would put "a" first.
        QCOMPARE(ids, (QStringList {"z", "B", "a", "b"}));
    }

    void writesCardTexts()
    {
        // 2021-03-04 09:15 UTC.
        QCOMPARE(historyCardTimeText(1'614'849'300'000), "Mar 4 · 09:15");
        QCOMPARE(historyProgressPercentText(0.424), "42%");
        // 42.5 is a tie and goes up, while the 42.4 above goes down.
        QCOMPARE(historyProgressPercentText(0.425), "43%");
        QCOMPARE(historyProgressPercentText(1.0), "100%");
        QCOMPARE(historyProgressPercentText(std::nullopt), "Working");
        FileTransferRecord r = record("a", "in:downloading");
        r.fileSizeBytes = 1'048'576;
        r.bytesTransferred = 524'288;
        QCOMPARE(historyProgressLine(r), "512.0 KB of 1.0 MB");
        r.etaMs = 90'000;
        r.smoothedBytesPerSec = 2560;
        // The parts stand in a fixed order: size, time left, speed. 90 seconds read 2m, and 2560
        // B/s read 3 KB/s.
        QCOMPARE(historyProgressLine(r), "512.0 KB of 1.0 MB · 2m left · 3 KB/s");
        // An absent part takes its separator with it, so no double dot is left in the line.
        r.etaMs.reset();
        QCOMPARE(historyProgressLine(r), "512.0 KB of 1.0 MB · 3 KB/s");
    }

    void buildsCardContent_data()
    {
        QTest::addColumn<HistoryTimelineItem>("item");
        QTest::addColumn<QString>("progress"); // "title|trailing|line", empty: no box
        QTest::addColumn<QString>("phase"); // "title|line", empty: no box
        QTest::addColumn<QStringList>("buttons"); // "label/filled" or "label/outlined"

        HistoryEntry entry;
        entry.eventId = QStringLiteral("e");
        QTest::newRow("clipboard") << HistoryTimelineItem::clipboard(entry) << ""
                                   << "" << QStringList {"Copy/outlined", "Send/filled"};

        // Without a size the box is still there, since the file is being received; it reads
        // "Working" and can be cancelled.
        FileTransferRecord receiving = record("r", "in:downloading");
        QTest::newRow("receiving without a size")
            << HistoryTimelineItem::fileBundle({{receiving}}) << "Receiving file|Working|0 B of 0 B"
            << "" << QStringList {"Cancel receive/outlined"};

        // 1024 of 2048 bytes make 50%. A file being sent has a progress box but no button.
        FileTransferRecord sending = record("s", "out:sending");
        sending.fileSizeBytes = 2048;
        sending.bytesTransferred = 1024;
        QTest::newRow("sending") << HistoryTimelineItem::fileBundle({{sending}})
                                 << "Sending file|50%|1.0 KB of 2.0 KB"
                                 << "" << QStringList {};

        // The saved file does not end the card's progress: the folder as a whole is still being
        // received and can be cancelled.
        const HistoryTransferBundle folderReceiving
            = batchOf({record("a", "in:saved"), record("b", "in:downloading")});
        QTest::newRow("folder being received") << HistoryTimelineItem::fileBundle(folderReceiving)
                                               << "Receiving folder|Working|0 B of 0 B"
                                               << "" << QStringList {"Cancel receive/outlined"};

        // A batch that is verifying counts as downloading, so it keeps the progress box and the
        // cancel button. The single file in the next row gets the phase box and no button instead.
        QTest::newRow("verifying folder") << HistoryTimelineItem::fileBundle(
            batchOf({record("a", "in:verifying"), record("b", "in:verifying")}))
                                          << "Receiving folder|Working|0 B of 0 B"
                                          << "" << QStringList {"Cancel receive/outlined"};

        QTest::newRow("verifying file")
            << HistoryTimelineItem::fileBundle({{record("v", "in:verifying")}}) << ""
            << "Verifying file|Checking the file before it is marked complete." << QStringList {};
        QTest::newRow("preparing outgoing")
            << HistoryTimelineItem::fileBundle({{record("p", "out:preparing")}}) << ""
            << "Preparing file|Preparing the file on the sender before transfer starts."
            << QStringList {};
        QTest::newRow("saving") << HistoryTimelineItem::fileBundle({{record("v", "in:saving")}})
                                << ""
                                << "Saving file|Moving the received file into its final location."
                                << QStringList {};

        FileTransferRecord audio = record("m", "in:saved");
        audio.contentKind = TransferContentKind::audio;
        audio.savedPath = QStringLiteral("/d/song.mp3");
        QTest::newRow("saved audio") << HistoryTimelineItem::fileBundle({{audio}}) << ""
                                     << "" << QStringList {"Play/filled", "Reveal/filled"};
        // Copies the audio record with its saved path. Only the content kind changes, which shows
        // that the kind and not the file extension picks the label.
        FileTransferRecord image = audio;
        image.contentKind = TransferContentKind::image;
        QTest::newRow("saved image") << HistoryTimelineItem::fileBundle({{image}}) << ""
                                     << "" << QStringList {"View/filled", "Reveal/filled"};
        FileTransferRecord archive = audio;
        archive.contentKind = TransferContentKind::archive;
        QTest::newRow("saved archive") << HistoryTimelineItem::fileBundle({{archive}}) << ""
                                       << "" << QStringList {"Open/filled", "Reveal/filled"};

        FileTransferRecord savedA = record("a", "in:saved");
        savedA.relativePath = QStringLiteral("Photos/a.jpg");
        savedA.savedPath = QStringLiteral("/d/Photos/a.jpg");
        // Shares both paths with the first record, as only the common folder matters here. A
        // folder offers Reveal alone, since there is no one file to open.
        FileTransferRecord savedB = savedA;
        savedB.transferId = QStringLiteral("b");
        QTest::newRow("saved folder")
            << HistoryTimelineItem::fileBundle(batchOf({savedA, savedB})) << ""
            << "" << QStringList {"Reveal/outlined"};
        // No saved path means nothing to open or reveal, hence no buttons.
        QTest::newRow("failed without a saved file")
            << HistoryTimelineItem::fileBundle({{failedWith("f", "Disk full")}}) << ""
            << "" << QStringList {};
    }
    void buildsCardContent()
    {
        QFETCH(HistoryTimelineItem, item);
        QFETCH(QString, progress);
        QFETCH(QString, phase);
        QFETCH(QStringList, buttons);
        const HistoryCardContent content = historyCardContent(item);
        QString progressText;
        // A missing box leaves the text blank, which the tables use for no box. Joining the three
        // fields lets one column check them all.
        if (content.progress) {
            progressText = content.progress->title + "|" + content.progress->trailing + "|"
                + content.progress->line;
        }
        QCOMPARE(progressText, progress);
        // The card is active exactly when it has a progress box; a phase box alone does not make
        // it so.
        QCOMPARE(content.isActive, !progress.isEmpty());
        QString phaseText;
        if (content.phase)
            phaseText = content.phase->title + "|" + content.phase->line;
        QCOMPARE(phaseText, phase);
        QStringList shown;
        for (const HistoryCardButton &button : content.buttons)
            shown << button.label + (button.filled ? "/filled" : "/outlined");
        QCOMPARE(shown, buttons);
    }

    void cutsOnlyTheDisplayedBody()
    {
        HistoryEntry entry;
        // The emoji takes two UTF-16 units, and the limit falls between them: the first half would
        // be the last unit allowed. The 3000 letters after it make sure that a cut is needed at
        // all.
        entry.text = QString(kHistoryCardBodyDisplayChars - 1, QLatin1Char('x'))
            + QString::fromUtf8("😀") + QString(3000, QLatin1Char('y'));
        const HistoryTimelineItem item = HistoryTimelineItem::clipboard(entry);
        const HistoryCardContent content = historyCardContent(item);
        // The item keeps the full text. The cut belongs to the display alone, so whoever takes the
        // text from the item gets all of it.
        QCOMPARE(item.body, entry.text);
        // One unit less than the limit: the emoji is dropped whole, because half a surrogate pair
        // is not a valid character.
        QCOMPARE(content.bodyDisplay->size(), kHistoryCardBodyDisplayChars - 1);
        QVERIFY(!content.bodyDisplay->back().isHighSurrogate());
        entry.text = QStringLiteral("short");
        // A text below the limit comes through unchanged, with nothing added at its end.
        QCOMPARE(historyCardContent(HistoryTimelineItem::clipboard(entry)).bodyDisplay, "short");
    }
};

// No window is opened, and QColor and QLocale work without a GUI application, so this runs where
// there is no display.
QTEST_GUILESS_MAIN(TestHistoryTimelineItem)
#include "tst_history_timeline_item.moc"
