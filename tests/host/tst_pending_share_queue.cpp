// The pending-share queues on real files: what a selection becomes, how a batch is written, and
// what a request reads back (and leaves alone) from a queue folder.

#include "host/file_ingress/pending_share_queue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace paxlume::host;

// QTest::addColumn() and QFETCH pass values through the meta-type system, so the manifest has to
// be declared to it before it can be a column in queueFilesKeepTheirForm().
Q_DECLARE_METATYPE(PendingFinderShareManifest)

namespace {

// Creates the parent folders as needed, so tests can name a nested path straight away. The file is
// closed on return, so its content is there for the code under test. The default content makes a
// file of one byte.
void writeFile(const QString &path, const QByteArray &content = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QStringList relativePaths(const ManifestList &manifests)
{
    QStringList paths;
    for (const auto &manifest : manifests)
        paths.append(manifest.relativePath.value_or(QStringLiteral("<none>")));
    return paths;
}

QList<QUrl> urls(const QStringList &paths)
{
    QList<QUrl> result;
    for (const auto &path : paths)
        result.append(QUrl::fromLocalFile(path));
    return result;
}

// Gives an empty array if the file can't be opened or does not hold a JSON array; callers compare
// the size first, so either case fails there.
QJsonArray readQueueFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).array();
}

} // namespace

class TestPendingShareQueue : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Two files chosen by themselves give two manifests, each with its bare name as relative path.
    // The first is then written alone and read back, to see which keys an entry has when there is
    // neither a batch nor an optional key left unset.
    void oneFileIsOneEntryWithoutBatch()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath("report.pdf"), "12345");
        writeFile(dir.filePath("blob.unknownext"));

        // The second argument is the creation time that goes into each manifest; a fixed 42 makes
        // it comparable below.
        const auto outcome = finderShareManifests(
            urls({dir.filePath("report.pdf"), dir.filePath("blob.unknownext")}), 42);
        QVERIFY(outcome.ok());
        const auto &manifests = outcome.value();
        QCOMPARE(manifests.size(), 2);
        QCOMPARE(manifests[0].sourcePath, dir.filePath("report.pdf"));
        QCOMPARE(manifests[0].fileName, QStringLiteral("report.pdf"));
        QCOMPARE(manifests[0].fileSizeBytes, 5);
        QCOMPARE(manifests[0].createdAtMs, 42);
        QCOMPARE(manifests[0].mimeType, QStringLiteral("application/pdf"));
        QCOMPARE(manifests[0].relativePath, QStringLiteral("report.pdf"));
        // An unknown type (octet-stream) is left out.
        QVERIFY(!manifests[1].mimeType);
        QVERIFY(!manifests[1].payload().contains(QStringLiteral("mimeType")));

        // Alone in its batch: no batch id; the payload's integers stay integers.
        PendingShareQueues queues(dir.filePath("data"));
        const auto written = queues.writePendingShareBatch(
            {manifests[0]}, PendingShareQueues::kDispatches, QStringLiteral("device-1"));
        QVERIFY(written.ok());
        const auto entries = readQueueFile(written.value());
        QCOMPARE(entries.size(), 1);
        const auto entry = entries[0].toObject();
        QVERIFY(!entry.contains(QStringLiteral("batchId")));
        QCOMPARE(entry.value(QStringLiteral("targetDeviceId")).toString(), "device-1");
        const auto consumed
            = queues.consumePendingManifestPayloads(PendingShareQueues::kDispatches);
        QCOMPARE(consumed.size(), 1);
        const auto map = consumed[0].toMap();
        // The type is checked and not just the value, because a size that went through JSON as a
        // double would still compare equal for a number as small as 5.
        QCOMPARE(map.value(QStringLiteral("fileSizeBytes")).metaType().id(), QMetaType::LongLong);
        QCOMPARE(map.value(QStringLiteral("fileSizeBytes")).toLongLong(), 5);
        QCOMPARE(map.value(QStringLiteral("createdAtMs")).metaType().id(), QMetaType::LongLong);
        // Compares the full set of keys, so an extra key such as "batchId" fails here just as an
        // absent one does.
        QCOMPARE(QSet<QString>(map.keyBegin(), map.keyEnd()),
            QSet<QString>({"sourcePath", "fileName", "fileSizeBytes", "createdAtMs", "mimeType",
                "relativePath", "targetDeviceId"}));
    }

    // Two entries make a batch, so both carry the same batch id. The file's own name is a
    // different UUID, and file and folder are open to their owner alone.
    void aBatchSharesOneIdAndTheFileIsNamedByAnotherUpperCaseUuid()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath("a.txt"));
        writeFile(dir.filePath("b.txt"));
        const auto outcome
            = finderShareManifests(urls({dir.filePath("a.txt"), dir.filePath("b.txt")}));
        QVERIFY(outcome.ok());

        PendingShareQueues queues(dir.filePath("data"));
        // The target device goes only into the dispatch queue.
        const auto written = queues.writePendingShareBatch(
            outcome.value(), PendingShareQueues::kShares, QStringLiteral("ignored"));
        QVERIFY(written.ok());
        const QFileInfo info(written.value());
        QCOMPARE(info.absolutePath(), dir.filePath("data/IncomingShares"));
        // Matches upper-case hex digits in groups of 8-4-4-4-12 followed by a lower-case ".json".
        // The suffix matters: a request reads no file named ".JSON".
        QVERIFY(
            QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.json$"))
                .match(info.fileName())
                .hasMatch());
        struct stat status { };
        QCOMPARE(::stat(QFile::encodeName(info.absoluteFilePath()).constData(), &status), 0);
        // The mask drops the file type bits of st_mode and keeps the permissions. 0600 for the
        // file and 0700 for the folder keep other users from reading the paths of shared files.
        QCOMPARE(status.st_mode & 0777, 0600u);
        QCOMPARE(::stat(QFile::encodeName(info.absolutePath()).constData(), &status), 0);
        QCOMPARE(status.st_mode & 0777, 0700u);

        const auto entries = readQueueFile(written.value());
        QCOMPARE(entries.size(), 2);
        const QString batchId = entries[0].toObject().value(QStringLiteral("batchId")).toString();
        QVERIFY(!batchId.isEmpty());
        QCOMPARE(entries[1].toObject().value(QStringLiteral("batchId")).toString(), batchId);
        QVERIFY(!info.fileName().startsWith(batchId));
        QVERIFY(!entries[0].toObject().contains(QStringLiteral("targetDeviceId")));
        // Compact JSON: no pretty printing.
        QFile file(written.value());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains('\n'));
    }

    void aFolderGivesItsVisibleRegularFilesInScalarOrder()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("Folder");
        // Both the hidden file and the visible file inside a hidden folder have to be left out, so
        // hidden folders must not be entered at all.
        writeFile(folder + "/.hidden");
        writeFile(folder + "/.git/config");
        writeFile(folder + "/b.txt");
        writeFile(folder + "/A.txt");
        writeFile(folder + "/sub/c.txt");
        writeFile(folder + "/Tool.app/Contents/x"); // no packages on Linux: an ordinary folder
        // Composed and decomposed "é" sort as one; U+FFFD sorts before U+1F600 by scalar value
        // (UTF-16 would put the surrogate pair first).
        writeFile(folder + QStringLiteral("/e\u0301.txt"));
        writeFile(folder + QStringLiteral("/\U0001F600.txt"));
        writeFile(folder + QStringLiteral("/\uFFFD.txt"));
        // A link to a folder outside, a link to a file, a FIFO: none is followed or sent.
        QTemporaryDir outside;
        writeFile(outside.filePath("secret.txt"));
        // If links were followed, the first would send a file from outside the chosen folder and
        // the second would send b.txt twice. Opening the FIFO for reading would block, as nobody
        // writes to it.
        QVERIFY(QFile::link(outside.path(), folder + "/outside"));
        QVERIFY(QFile::link(folder + "/b.txt", folder + "/link.txt"));
        QCOMPARE(::mkfifo(QFile::encodeName(folder + "/pipe").constData(), 0600), 0);

        const auto outcome = finderShareManifests(urls({folder}));
        QVERIFY(outcome.ok());
        // Order goes by the scalar values of the composed path. "A" and "T" come before "b" and
        // "s", and e with U+0301 composes to U+00E9, which puts it behind "sub"; by its plain "e"
        // it would stand before it. The composed form serves the comparison only: the path handed
        // out keeps the spelling found on disk.
        QCOMPARE(relativePaths(outcome.value()),
            QStringList({"Folder/A.txt", "Folder/Tool.app/Contents/x", "Folder/b.txt",
                "Folder/sub/c.txt", QStringLiteral("Folder/e\u0301.txt"),
                QStringLiteral("Folder/\uFFFD.txt"), QStringLiteral("Folder/\U0001F600.txt")}));
        // The fourth entry lies in a subfolder: its source path is the full path, and its file
        // name is the last part alone, without "sub".
        QCOMPARE(outcome.value()[3].sourcePath, folder + "/sub/c.txt");
        QCOMPARE(outcome.value()[3].fileName, QStringLiteral("c.txt"));
    }

    // Equal strings must give false in both directions. A sort relies on that: if each of two
    // items claimed to precede the other, the order would be undefined.
    void sortingUsesComposedScalarValues_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("precedes");
        QTest::newRow("upper before lower") << "B"
                                            << "a" << true;
        QTest::newRow("composed equals decomposed")
            << QStringLiteral("\u00e9") << QStringLiteral("e\u0301") << false;
        QTest::newRow("decomposed equals composed")
            << QStringLiteral("e\u0301") << QStringLiteral("\u00e9") << false;
        // Composed, the first string is U+00E9 and "f" is U+0066, so it comes later; compared by
        // its plain "e", U+0065, it would come first.
        QTest::newRow("é after f") << QStringLiteral("e\u0301") << "f" << false;
        // In UTF-16, U+1F600 begins with the surrogate D83D, which is less than FFFD. Comparing
        // code units would therefore turn this pair around.
        QTest::newRow("U+FFFD before U+1F600")
            << QStringLiteral("\uFFFD") << QStringLiteral("\U0001F600") << true;
        QTest::newRow("prefix first") << "ab"
                                      << "abc" << true;
    }

    void sortingUsesComposedScalarValues()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, precedes);
        QCOMPARE(precedesByScalarValues(a, b), precedes);
    }

    // A folder named by three spaces has nothing left once white space is trimmed, so a fixed name
    // takes its place in the relative path. Trimming covers line breaks and tabs at both ends too,
    // while a name with other characters keeps them.
    void aBlankFolderNameBecomesSharedFolder()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath("   /a.txt"));
        const auto outcome = finderShareManifests(urls({dir.filePath("   ")}));
        QVERIFY(outcome.ok());
        QCOMPARE(relativePaths(outcome.value()), QStringList({"Shared Folder/a.txt"}));
        QCOMPARE(safeFinderRelativeComponent(QStringLiteral(" \n Photos \t")), "Photos");
    }

    void nothingSendableFailsWithCodeOne_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("empty folder") << "empty";
        QTest::newRow("web link only") << "web";
        QTest::newRow("a FIFO") << "fifo";
        QTest::newRow("folder of links and hidden files") << "links";
    }

    // Each selection holds something, but no regular, visible file. The result must then be an
    // error and not an empty list, so the caller has a message to show.
    void nothingSendableFailsWithCodeOne()
    {
        QFETCH(QString, what);
        QTemporaryDir dir;
        QList<QUrl> selection;
        if (what == "empty") {
            // Only the folder is made, so the walk through it finds no entries.
            QDir(dir.path()).mkdir("empty");
            selection = urls({dir.filePath("empty")});
        } else if (what == "web") {
            selection = {QUrl(QStringLiteral("https://example.com/a.txt"))};
        } else if (what == "fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("pipe")).constData(), 0600), 0);
            selection = urls({dir.filePath("pipe")});
        } else {
            // The link has a visible name and leads to a real file, yet it does not count because
            // it is a link; its target does not count because it is hidden.
            writeFile(dir.filePath("links/.hidden"));
            QVERIFY(QFile::link(dir.filePath("links/.hidden"), dir.filePath("links/shown")));
            selection = urls({dir.filePath("links")});
        }
        const auto outcome = finderShareManifests(selection);
        QVERIFY(!outcome.ok());
        QCOMPARE(outcome.error().domain, QStringLiteral("paxlume.fileIngress"));
        QCOMPARE(outcome.error().code, 1);
        QCOMPARE(outcome.error().message,
            QStringLiteral("Only files or folders containing files can be sent."));
    }

    // One item that is gone makes the whole selection fail, even though a.txt could be sent, so a
    // user does not send part of a selection unawares. The code is the system's error number and
    // the message names the item.
    void aMissingItemFailsTheWholeSelection()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath("a.txt"));
        const auto outcome
            = finderShareManifests(urls({dir.filePath("a.txt"), dir.filePath("gone.txt")}));
        QVERIFY(!outcome.ok());
        QCOMPARE(outcome.error().code, ENOENT);
        QVERIFY(outcome.error().message.contains("gone.txt"));
    }

    // The queue files are read by whichever version runs next: a batch is written byte for byte
    // as before, and a file in that form, left by an earlier run, reads back to the same entries.
    void queueFilesKeepTheirForm_data()
    {
        QTest::addColumn<QString>("queue");
        QTest::addColumn<QString>("targetDeviceId");
        QTest::addColumn<PendingFinderShareManifest>("manifest");
        QTest::addColumn<QByteArray>("content");
        PendingFinderShareManifest full;
        full.sourcePath = QStringLiteral("/home/u/Docs/report.pdf");
        full.fileName = QStringLiteral("report.pdf");
        // This is 2^53 + 1, the first whole number a double can't hold; it would become
        // 9007199254740992. Writing or reading the size through a double thus shows as a changed
        // last digit.
        full.fileSizeBytes = 9007199254740993LL;
        full.createdAtMs = 1700000000000LL;
        full.mimeType = QStringLiteral("application/pdf");
        full.relativePath = QStringLiteral("Docs/report.pdf");
        // Leaves the type and the relative path unset and the size and time at their defaults. The
        // expected text shows the difference: unset optional keys are left out, whereas the four
        // fixed keys are written, with 0 for the numbers.
        PendingFinderShareManifest bare;
        bare.sourcePath = QStringLiteral("/home/u/blob");
        bare.fileName = QStringLiteral("blob");
        // The keys stand in alphabetical order without any white space, and the target device
        // given here must not appear, as this is the share queue.
        QTest::newRow("share, every key")
            << PendingShareQueues::kShares << QStringLiteral("ignored") << full
            << QByteArray(
                   R"([{"createdAtMs":1700000000000,"fileName":"report.pdf",)"
                   R"("fileSizeBytes":9007199254740993,"mimeType":"application/pdf",)"
                   R"("relativePath":"Docs/report.pdf","sourcePath":"/home/u/Docs/report.pdf"}])");
        QTest::newRow("dispatch, every key")
            << PendingShareQueues::kDispatches << QStringLiteral("device-1") << full
            << QByteArray(
                   R"([{"createdAtMs":1700000000000,"fileName":"report.pdf",)"
                   R"("fileSizeBytes":9007199254740993,"mimeType":"application/pdf",)"
                   R"("relativePath":"Docs/report.pdf","sourcePath":"/home/u/Docs/report.pdf",)"
                   R"("targetDeviceId":"device-1"}])");
        QTest::newRow("dispatch, fixed keys only")
            << PendingShareQueues::kDispatches << QString() << bare
            << QByteArray(
                   R"([{"createdAtMs":0,"fileName":"blob","fileSizeBytes":0,"sourcePath":"/home/u/blob"}])");
    }

    // Writes a batch and compares its bytes, reads it back, then places the expected bytes in the
    // folder as a file of another name and reads that. Both ways must give the same entries.
    void queueFilesKeepTheirForm()
    {
        QFETCH(QString, queue);
        QFETCH(QString, targetDeviceId);
        QFETCH(PendingFinderShareManifest, manifest);
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        PendingShareQueues queues(dir.filePath("data"));

        const auto written = queues.writePendingShareBatch({manifest}, queue, targetDeviceId);
        QVERIFY(written.ok());
        QFile file(written.value());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), content);
        // Closed before the request, because reading the queue also removes the file that was just
        // written.
        file.close();
        const QVariantList fromNewFile = queues.consumePendingManifestPayloads(queue);

        writeFile(queues.pendingManifestDirectory(queue) + "/EARLIER-RUN.json", content);
        const QVariantList fromOldFile = queues.consumePendingManifestPayloads(queue);
        // One entry and not two: the request above has removed the first file, so only the one
        // placed by hand is left to read.
        QCOMPARE(fromOldFile.size(), 1);
        QCOMPARE(fromOldFile, fromNewFile);
        const QString target
            = queue == PendingShareQueues::kDispatches ? targetDeviceId : QString();
        // The entry read must equal what the manifest itself gives as its payload, without a batch
        // id and with the target device only for the dispatch queue.
        QCOMPARE(fromOldFile[0].toMap(), manifest.payload({}, target));
    }

    // Fills a queue folder with good and bad items. The good ones are read, the bad ones cost
    // neither an error nor a hang, and what is no queue file stays where it is.
    void aRequestReadsWhatItCanAndDropsHostileItems()
    {
        QTemporaryDir dir;
        PendingShareQueues queues(dir.filePath("data"));
        const QString folder = queues.pendingManifestDirectory(PendingShareQueues::kShares);
        // A file may hold a single object as well as a list of them; this one and the next must
        // give three entries together.
        writeFile(folder + "/one.json", R"({"sourcePath":"/a","fileSizeBytes":9007199254740993})");
        writeFile(folder + "/two.json", R"([{"sourcePath":"/b"},{"sourcePath":"/c"}])");
        writeFile(folder + "/notes.txt", "{}");
        writeFile(folder + "/broken.json", "{nope");
        // Valid JSON and a list, but its items are no objects, so it adds no entries.
        writeFile(folder + "/odd.json", "[1, 2]");
        // The suffix is compared with regard to case, so this file is not a queue file and must
        // still be there afterwards.
        writeFile(folder + "/upper.JSON", "{}");
        // A link to a FIFO and an oversize file: not read (no hang), and dropped like any other
        // queue file, so they are not met again at every request; a folder is no queue file.
        QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600), 0);
        QVERIFY(QFile::link(dir.filePath("fifo"), folder + "/y.json"));
        QVERIFY(QDir(folder).mkdir("z.json"));
        {
            // The inner scope closes the file before the request reads the folder. resize() sets
            // the length without writing the data, so a file one byte over the limit costs hardly
            // any disk space or time.
            QFile big(folder + "/big.json");
            QVERIFY(big.open(QIODevice::WriteOnly));
            QVERIFY(big.resize(PendingShareQueues::kMaxQueueFileBytes + 1));
        }

        const auto entries = queues.consumePendingManifestPayloads(PendingShareQueues::kShares);
        QStringList sources;
        for (const auto &entry : entries)
            sources.append(entry.toMap().value(QStringLiteral("sourcePath")).toString());
        // Sorted because the names alone are checked here, not the order in which the queue files
        // are read.
        sources.sort();
        QCOMPARE(sources, QStringList({"/a", "/b", "/c"}));
        for (const auto &entry : entries) {
            const auto map = entry.toMap();
            if (map.value("sourcePath") == "/a") {
                QCOMPARE(map.value("fileSizeBytes").metaType().id(), QMetaType::LongLong);
                QCOMPARE(map.value("fileSizeBytes").toLongLong(), 9007199254740993LL);
            }
        }
        // QDir::System is needed to list FIFOs and dangling links. Without it, y.json could be
        // left in the folder and this check would not notice.
        QStringList left
            = QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        left.sort();
        // The good files are gone, and so are broken.json, odd.json, big.json and y.json. The two
        // files with another suffix and the folder z.json stay, although the folder's name ends
        // like that of a queue file.
        QCOMPARE(left, QStringList({"notes.txt", "upper.JSON", "z.json"}));
        // The link went, not what it pointed at.
        QVERIFY(QFileInfo(dir.filePath("fifo")).exists());

        // Nothing of that is met, or logged, again.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        // The three items left in the folder must not cause a warning either, or every later
        // request would log them again.
        QVERIFY(queues.consumePendingManifestPayloads(PendingShareQueues::kShares).isEmpty());
    }

    // Reading from a queue that was not used before gives an empty list, not an error, and creates
    // the folder along with its parent "data".
    void aRequestBeforeAnyShareCreatesTheFolder()
    {
        QTemporaryDir dir;
        PendingShareQueues queues(dir.filePath("data"));
        QVERIFY(queues.consumePendingManifestPayloads(PendingShareQueues::kDispatches).isEmpty());
        QVERIFY(QFileInfo(dir.filePath("data/IncomingShareDispatches")).isDir());
    }

    void aWriteThatFailsLeavesNothing()
    {
        QTemporaryDir dir;
        // The queue folder's place is taken by a file: the write fails, no file is left.
        writeFile(dir.filePath("data/IncomingShares"));
        writeFile(dir.filePath("a.txt"));
        const auto manifests = finderShareManifests(urls({dir.filePath("a.txt")}));
        QVERIFY(manifests.ok());
        PendingShareQueues queues(dir.filePath("data"));
        const auto written
            = queues.writePendingShareBatch(manifests.value(), PendingShareQueues::kShares);
        QVERIFY(!written.ok());
        QVERIFY(!written.error().message.isEmpty());
        // The one file counted is the one put in the folder's place. Hidden files are listed too,
        // so a temporary file with a leading dot left by the failed write would raise the count.
        QCOMPARE(QDir(dir.filePath("data")).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestPendingShareQueue)
#include "tst_pending_share_queue.moc"
