// A killed engine loses nothing. Host 1 runs an engine that is killed with SIGKILL (its whole
// namespace) at random moments while it sends and receives clipboard texts and files with the
// engine of host 2, and is started again on the same folders each time. After every kill and
// restart: the database opens and passes its integrity check; the text that host 1 queued is
// still queued or on host 2's clipboard; the restarted engine has no transfer in a running phase
// and no partial download; the user's files are as they were; and once both sides settle, both
// outboxes are empty, every text of host 1 is on host 2's clipboard, and no text was written to
// either clipboard twice (but one that host 1 wrote in the instant of the kill, before it
// stored the event's id: the sender then sends it again).
//
// Texts of host 2 may be left off host 1's clipboard by design: a received text older than the
// receiver's own latest copy is acknowledged and dropped. So each round host 2 sends first and
// host 1 sends one text after it, which host 2 always applies.
//
// PAXLUME_CRASH_KILLS sets the number of kills (10 by default), PAXLUME_CRASH_SEED the seed of
// the random moments (printed either way). Needs root; skipped otherwise.

#include "support/engine_hosts.h"
#include "support/test_host_process.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <random>

using namespace paxlume;
using namespace paxlume::test;

namespace {

constexpr int kKilledHost = 1;
constexpr int kStableHost = 2;
constexpr int kSettleTimeoutMs = 120'000;

int environmentNumber(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

QString sha256Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

// Every file below `folder` except those below the `managed` subfolders, with its SHA-256.
QHash<QString, QString> filesOutside(const QString &folder, const QStringList &managed)
{
    QHash<QString, QString> files;
    QDirIterator it(
        folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        const bool isManaged = std::any_of(managed.cbegin(), managed.cend(),
            [&](const QString &prefix) { return relative.startsWith(prefix + u'/'); });
        if (!isManaged)
            files.insert(relative, sha256Of(path));
    }
    return files;
}

QString findFile(const QString &folder, const QString &name)
{
    QDirIterator it(folder, {name}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

// Whether any process holds `path` open (read from /proc, which shows every namespace's
// processes to root).
bool isFileOpen(const QString &path)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    QDirIterator processes(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (processes.hasNext()) {
        const QString process = processes.next();
        QDirIterator descriptors(process + QStringLiteral("/fd"), QDir::System | QDir::Files);
        while (descriptors.hasNext()) {
            if (QFileInfo(descriptors.next()).symLinkTarget() == target)
                return true;
        }
    }
    return false;
}

// A connection of this test to a host's database file.
class Database {
public:
    explicit Database(const QString &path)
    {
        if (sqlite3_open_v2(
                QFile::encodeName(path).constData(), &_db, SQLITE_OPEN_READWRITE, nullptr)
            != SQLITE_OK) {
            sqlite3_close(_db);
            _db = nullptr;
        }
    }
    ~Database() { sqlite3_close(_db); }
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    bool isOpen() const { return _db != nullptr; }
    QStringList column(const char *sql) const
    {
        QStringList values;
        sqlite3_stmt *statement = nullptr;
        if (!_db || sqlite3_prepare_v2(_db, sql, -1, &statement, nullptr) != SQLITE_OK)
            return {QStringLiteral("<cannot read>")};
        while (sqlite3_step(statement) == SQLITE_ROW)
            values.append(QString::fromUtf8(
                reinterpret_cast<const char *>(sqlite3_column_text(statement, 0))));
        sqlite3_finalize(statement);
        return values;
    }
    // The texts of the clipboard events that wait for a recipient.
    QSet<QString> waitingTexts() const
    {
        QSet<QString> texts;
        for (const QString &data : column("SELECT e.data FROM clipboard_outbox_events e WHERE "
                                          "EXISTS (SELECT 1 FROM clipboard_outbox_deliveries d "
                                          "WHERE d.event_id = e.event_id AND d.status <> "
                                          "'acked');"))
            texts.insert(jsonText(parseJsonObjectText(data.toUtf8()), "text"));
        return texts;
    }

private:
    sqlite3 *_db = nullptr;
};

bool isRunningPhase(const std::string &phase)
{
    return phase == "preparing" || phase == "downloading" || phase == "sending"
        || phase == "verifying" || phase == "saving";
}

} // namespace

class TestE2eCrash : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void killedHostLosesNothing();

private:
    std::unique_ptr<TestHostProcess> _launch(int host, const QString &dataDir);
    // The killed host's clipboard writes so far: those of its earlier runs and of this one.
    QHash<QString, int> _killedHostWrites() const;
    void _harvestKilledRun();
    // Host 2's texts (answered), then one of host 1 (posted).
    void _sendTexts(int kill, std::mt19937 &random);
    void _sendFile(TestHostProcess &from, const QString &toDeviceId, const QString &path);
    bool _settled(Database &killed, Database &stable) const;
    void _check(bool condition, const char *what);

    HarnessWorld _world;
    QTemporaryDir _root;
    QString _killedDir;
    QString _stableDir;
    std::unique_ptr<TestHostProcess> _killed;
    std::unique_ptr<TestHostProcess> _stable;
    QString _killedId;
    QString _stableId;

    // Texts posted to host 1, by command id, until their reply is read.
    QHash<qint64, QString> _postedToKilled;
    // Texts that a side queued (its send answered with "queued").
    QSet<QString> _queuedByKilled;
    QSet<QString> _queuedByStable;
    // The killed host's clipboard writes in its finished runs, and the texts it wrote last
    // before each kill.
    QHash<QString, int> _earlierWrites;
    QSet<QString> _writtenAtAKill;
    int _invariants = 0;
    int _filesSent = 0;
};

void TestE2eCrash::initTestCase()
{
    QString missing;
    const auto world = HarnessWorld::fromEnvironment(&missing);
    QVERIFY2(world, qPrintable(missing));
    _world = *world;
    QVERIFY(_root.isValid());
    for (int host : {kKilledHost, kStableHost})
        QVERIFY(
            _world.setAddress(host, HarnessWorld::defaultAddress(host) + QStringLiteral("/24")));
    _killedDir = _root.filePath(QStringLiteral("killed"));
    _stableDir = _root.filePath(QStringLiteral("stable"));
}

void TestE2eCrash::cleanupTestCase()
{
    if (QTest::currentTestFailed()) {
        for (TestHostProcess *host : {_killed.get(), _stable.get()}) {
            if (host)
                std::fprintf(stderr, "--- host %d stderr:\n%s\n", host->host(),
                    qPrintable(host->stderrText()));
        }
    }
    for (TestHostProcess *host : {_killed.get(), _stable.get()}) {
        if (host)
            host->stop();
    }
}

std::unique_ptr<TestHostProcess> TestE2eCrash::_launch(int host, const QString &dataDir)
{
    auto process = std::make_unique<TestHostProcess>(_world, host, dataDir);
    QString error;
    if (!process->start(&error))
        qWarning("%s", qPrintable(error));
    return process;
}

void TestE2eCrash::_check(bool condition, const char *what)
{
    ++_invariants;
    if (!condition)
        QTest::qFail(what, __FILE__, __LINE__);
}

QHash<QString, int> TestE2eCrash::_killedHostWrites() const
{
    QHash<QString, int> writes = _earlierWrites;
    for (const Json &event : _killed->events()) {
        if (event.value("event", "") == "clipboardWritten")
            ++writes[jsonText(event, "text")];
    }
    return writes;
}

void TestE2eCrash::_harvestKilledRun()
{
    QString last;
    for (const Json &event : _killed->events()) {
        if (event.value("event", "") == "clipboardWritten") {
            last = jsonText(event, "text");
            ++_earlierWrites[last];
        }
    }
    if (!last.isEmpty())
        _writtenAtAKill.insert(last);
    for (auto it = _postedToKilled.cbegin(); it != _postedToKilled.cend(); ++it) {
        const auto reply = _killed->replyTo(it.key());
        if (reply && reply->value("queued", false))
            _queuedByKilled.insert(it.value());
    }
    _postedToKilled.clear();
}

void TestE2eCrash::_sendTexts(int kill, std::mt19937 &random)
{
    const int texts = int(random() % 3) + 1;
    for (int index = 0; index < texts; ++index) {
        const QString toKilled
            = QStringLiteral("from host 2, kill %1, text %2").arg(kill).arg(index);
        const auto sent
            = _stable->request(Json {{"cmd", "engineSendText"}, {"text", toStdString(toKilled)}});
        if (sent && sent->value("queued", false))
            _queuedByStable.insert(toKilled);
    }
    const QString toStable = QStringLiteral("from host 1, kill %1").arg(kill);
    _postedToKilled.insert(
        _killed->post(Json {{"cmd", "engineSendText"}, {"text", toStdString(toStable)}}), toStable);
}

void TestE2eCrash::_sendFile(TestHostProcess &from, const QString &toDeviceId, const QString &path)
{
    const auto staged = from.request(
        Json {{"cmd", "engineStage"}, {"paths", Json::array({toStdString(path)})}}, 30000);
    if (!staged || !staged->value("ok", false))
        return;
    from.post(Json {{"cmd", "engineSendStaged"}, {"draftIds", staged->at("draftIds")},
        {"deviceId", toStdString(toDeviceId)}});
    ++_filesSent;
}

// Neither outbox waits, and every text host 1 queued is on host 2's clipboard.
bool TestE2eCrash::_settled(Database &killed, Database &stable) const
{
    if (!killed.waitingTexts().isEmpty() || !stable.waitingTexts().isEmpty())
        return false;
    QSet<QString> onStable;
    for (const Json &event : _stable->events()) {
        if (event.value("event", "") == "clipboardWritten")
            onStable.insert(jsonText(event, "text"));
    }
    return std::all_of(_queuedByKilled.cbegin(), _queuedByKilled.cend(),
        [&](const QString &text) { return onStable.contains(text); });
}

void TestE2eCrash::killedHostLosesNothing()
{
    const int kills = environmentNumber("PAXLUME_CRASH_KILLS", 10);
    const quint32 seed = quint32(
        environmentNumber("PAXLUME_CRASH_SEED", int(QRandomGenerator::system()->bounded(1 << 30))));
    std::printf(
        "crash test: %d kills, seed %u (PAXLUME_CRASH_SEED=%u repeats it)\n", kills, seed, seed);
    std::fflush(stdout);
    std::mt19937 random(seed);

    _killed = _launch(kKilledHost, _killedDir);
    _stable = _launch(kStableHost, _stableDir);
    const QStringList ids = startEnginesThatSeeEachOther(*_killed, *_stable);
    QVERIFY(!QTest::currentTestFailed() && ids.size() == 2);
    _killedId = ids.at(0);
    _stableId = ids.at(1);
    pairEngines(*_killed, _killedId, *_stable, _stableId);
    QVERIFY(!QTest::currentTestFailed());
    for (TestHostProcess *host : {_killed.get(), _stable.get()}) {
        const auto approving
            = host->request(Json {{"cmd", "engineAutoApprove"}, {"enabled", true}});
        QVERIFY(approving && approving->value("ok", false));
    }

    // The user's own files on each host, which the hosts send to each other.
    QStringList killedFiles;
    QStringList stableFiles;
    for (int index = 0; index < 3; ++index) {
        for (auto [folder, list] :
            {std::pair {&_killedDir, &killedFiles}, std::pair {&_stableDir, &stableFiles}}) {
            const QString path = *folder + QStringLiteral("/home/files/file-%1.bin").arg(index);
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Large enough that kills often fall into a download.
            QByteArray bytes(qsizetype(8 + random() % 33) * 1024 * 1024, Qt::Uninitialized);
            QRandomGenerator(random()).fillRange(reinterpret_cast<quint32 *>(bytes.data()),
                bytes.size() / qsizetype(sizeof(quint32)));
            file.write(bytes);
            list->append(path);
        }
    }
    // Everything of the user's home but the download folder, which received files go to.
    const QStringList managed {QStringLiteral("Downloads")};
    const QString killedHome = _killedDir + QStringLiteral("/home");
    const QHash<QString, QString> userFiles = filesOutside(killedHome, managed);
    const QString databasePath = findFile(_killedDir, QStringLiteral("paxlume_runtime.db"));
    const QString stableDatabasePath = findFile(_stableDir, QStringLiteral("paxlume_runtime.db"));
    QVERIFY(!databasePath.isEmpty() && !stableDatabasePath.isEmpty());

    QSet<QString> interrupted;
    for (int kill = 1; kill <= kills; ++kill) {
        // Work under way in both directions, then the kill at a random moment of it.
        _sendTexts(kill, random);
        if (random() % 2 == 0)
            _sendFile(*_killed, _stableId, killedFiles.at(int(random() % 3)));
        if (random() % 2 == 0)
            _sendFile(*_stable, _killedId, stableFiles.at(int(random() % 3)));
        QTest::qWait(int(random() % 1500));
        _killed->kill();
        QVERIFY2(QTest::qWaitFor([&] { return !isFileOpen(databasePath); }, 30000),
            "the killed host still holds its database");
        _harvestKilledRun();

        {
            Database database(databasePath);
            _check(database.isOpen(), "the database does not open after the kill");
            _check(database.column("PRAGMA integrity_check;") == QStringList {"ok"},
                "the database fails its integrity check");
            // Queued texts are still queued, or the other side has them.
            const QSet<QString> waiting = database.waitingTexts();
            for (const QString &text : std::as_const(_queuedByKilled)) {
                if (waiting.contains(text))
                    continue;
                const qsizetype received = _stable->waitForEvent(
                    [&](const Json &event) {
                        return event.value("event", "") == "clipboardWritten"
                            && jsonText(event, "text") == text;
                    },
                    15000);
                _check(received >= 0, "a queued text was lost at the kill");
            }
        }
        QVERIFY(!QTest::currentTestFailed());

        _killed = _launch(kKilledHost, _killedDir);
        const auto created = _killed->request(Json {{"cmd", "engineCreate"}}, 60000);
        _check(created && created->value("ok", false), "the engine does not start again");
        QVERIFY(!QTest::currentTestFailed());
        const auto recovered = _killed->request(Json {{"cmd", "engineTransfers"}});
        QVERIFY(recovered && recovered->value("ok", false));
        for (const Json &record : recovered->at("records")) {
            _check(!isRunningPhase(record.value("phase", std::string())),
                "a transfer is still running after the restart");
            if (jsonText(record, "failureMessage").contains(QLatin1String("interrupted")))
                interrupted.insert(jsonText(record, "transferId"));
        }
        const auto initialized = _killed->request(Json {{"cmd", "engineInitialize"}}, 60000);
        QVERIFY(initialized && initialized->value("ok", false));
        const auto pruned = _killed->request(Json {{"cmd", "engineTransfers"}});
        QVERIFY(pruned && pruned->value("ok", false));
        _check(pruned->at("incomingFiles").empty(), "a partial download was left behind");
        _check(filesOutside(killedHome, managed) == userFiles,
            "a file outside the managed folders changed");
        QVERIFY(!QTest::currentTestFailed());

        // Both sides settle: every queued text arrives once, and the outboxes empty.
        {
            Database killedDatabase(databasePath);
            Database stableDatabase(stableDatabasePath);
            const bool settled = QTest::qWaitFor(
                [&] { return _settled(killedDatabase, stableDatabase); }, kSettleTimeoutMs);
            _check(settled, "the texts queued before the kill did not all arrive");
        }
        QHash<QString, int> onStable;
        for (const Json &event : _stable->events()) {
            if (event.value("event", "") == "clipboardWritten")
                ++onStable[jsonText(event, "text")];
        }
        for (auto it = onStable.cbegin(); it != onStable.cend(); ++it)
            _check(it.value() == 1, "host 2 wrote a text twice");
        const QHash<QString, int> onKilled = _killedHostWrites();
        for (auto it = onKilled.cbegin(); it != onKilled.cend(); ++it)
            _check(it.value() == 1 || (it.value() == 2 && _writtenAtAKill.contains(it.key())),
                "host 1 wrote a text twice");
        QVERIFY(!QTest::currentTestFailed());
    }

    int writtenAgain = 0;
    for (auto it = _earlierWrites.cbegin(); it != _earlierWrites.cend(); ++it)
        writtenAgain += it.value() > 1 ? 1 : 0;
    std::printf("crash test: %d kills, %d invariants checked, %lld texts queued by host 1 and "
                "%lld by host 2, %d files offered, %lld transfers cut off by a kill, %d texts "
                "written again after a kill at their write; seed %u\n",
        kills, _invariants, qint64(_queuedByKilled.size()), qint64(_queuedByStable.size()),
        _filesSent, qint64(interrupted.size()), writtenAgain, seed);
    std::fflush(stdout);
}

PAXLUME_E2E_MAIN(TestE2eCrash)
#include "tst_e2e_crash.moc"
