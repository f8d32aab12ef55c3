#include "core/services/storage_service.h"
#include "support/async_test_support.h"
#include "support/fake_secure_store.h"
#include "support/raw_sqlite_connection.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include <sys/stat.h>

#include <functional>

using namespace paxlume;
using test::awaitResult;

namespace {

constexpr qint64 kNowMs = 1'700'000'000'000;

PairedPeer peer(
    const char *deviceId, const char *token, qint64 updatedAtMs, const char *host = "192.168.1.20")
{
    PairedPeer result;
    result.identity = DeviceIdentity {QString::fromLatin1(deviceId), QStringLiteral("Desk"),
        QStringLiteral("Linux"), QStringLiteral("ab12"), {}};
    result.host = QString::fromLatin1(host);
    result.port = 49876;
    result.token = QString::fromLatin1(token);
    result.pairedAtMs = updatedAtMs;
    result.updatedAtMs = updatedAtMs;
    return result;
}

HistoryEntry historyEntry(const char *eventId, qint64 createdAtMs)
{
    HistoryEntry entry;
    entry.eventId = QString::fromLatin1(eventId);
    entry.text = QStringLiteral("copied text");
    entry.createdAtMs = createdAtMs;
    return entry;
}

StagedLocalShare draft(const char *draftId, qint64 createdAtMs)
{
    StagedLocalShare share;
    share.draftId = QString::fromLatin1(draftId);
    share.fileName = QStringLiteral("notes.txt");
    share.createdAtMs = createdAtMs;
    return share;
}

FileTransferRecord transfer(const char *transferId, qint64 updatedAtMs)
{
    FileTransferRecord record;
    record.transferId = QString::fromLatin1(transferId);
    record.fileName = QStringLiteral("photo.jpg");
    record.createdAtMs = 1000;
    record.updatedAtMs = updatedAtMs;
    return record;
}

ClipboardSyncEvent clipboardEvent(const char *eventId, qint64 createdAtMs)
{
    ClipboardSyncEvent event;
    event.eventId = QString::fromLatin1(eventId);
    event.sourceDeviceId = QStringLiteral("self");
    event.createdAtMs = createdAtMs;
    event.text = QStringLiteral("hello");
    return event;
}

QString compact(const Json &json)
{
    return QString::fromUtf8(jsonToCompactText(json));
}

template <class R>
QString jsonArrayOf(const QList<R> &records)
{
    return QString::fromUtf8(jsonToCompactText(writeJsonValue(records)));
}

QString tokenKey(const char *deviceId)
{
    return QStringLiteral("secure_peer_token_") + QString::fromLatin1(deviceId);
}

QStringList deviceIds(const QList<PairedPeer> &peers)
{
    QStringList ids;
    for (const auto &entry : peers)
        ids.append(entry.identity.deviceId);
    return ids;
}

QString preferencesPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation))
        .filePath(QStringLiteral("preferences.json"));
}

// The preferences file as it is on disk ({} when there is none).
Json preferencesOnDisk()
{
    QFile file(preferencesPath());
    if (!file.open(QIODevice::ReadOnly))
        return Json::object();
    return parseJsonObjectText(file.readAll());
}

// Writes a preferences file before the service starts, as an earlier version would have left it.
void writePreferences(const Json &values)
{
    QDir().mkpath(QFileInfo(preferencesPath()).absolutePath());
    QFile file(preferencesPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(jsonToCompactText(values));
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

using Read = std::function<QString(StorageService &)>;

// What a damage may change between two runs: the database file, the preferences file and the
// secure store.
struct DamagedStores {
    test::RawConnection database;
    Json preferences;
    test::FakeSecureState &secure;
};
using Damage = std::function<void(DamagedStores &)>;
// The ids (or values) that a list gives after the damage.
using Survivors = std::function<QStringList(StorageService &)>;

QString text(const std::optional<QString> &value)
{
    return value ? *value : QStringLiteral("null");
}
QString text(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
QString text(const std::optional<qint64> &value)
{
    return value ? QString::number(*value) : QStringLiteral("null");
}

} // namespace

Q_DECLARE_METATYPE(Read)
Q_DECLARE_METATYPE(Damage)
Q_DECLARE_METATYPE(Survivors)

class TestStorageService : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::IsolatedEnvironment> _env;
    std::shared_ptr<test::FakeSecureState> _secure;
    ManualClock _clock {kNowMs};
    std::unique_ptr<StorageService> _storage;

    QCoro::Task<std::unique_ptr<StorageService>> _create()
    {
        return StorageService::create(
            RuntimeDatabase::create(), std::make_unique<test::FakeSecureStore>(_secure), &_clock);
    }
    void _start() { _storage = awaitResult(_create()); }
    void _stop()
    {
        if (_storage)
            awaitResult(_storage->dispose());
        _storage.reset();
    }
    void _restart()
    {
        _stop();
        _start();
    }
    QString _databasePath() const
    {
        return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
            .filePath(QStringLiteral("paxlume_runtime.db"));
    }

    // Every read of the service at its value-when-absent.
    void _verifyEverythingAbsent()
    {
        StorageService &s = *_storage;
        QCOMPARE(s.readOnboarded(), false);
        QCOMPARE(s.readPaused(), false);
        QCOMPARE(s.readSettings().startAtLogin, true);
        QCOMPARE(s.readSettings().autoApproveDownloadsEnabled, false);
        QCOMPARE(s.readSettings().androidPersistentNotificationEnabled, false);
        QCOMPARE(s.readSettings().dashboardActivationCompleted, false);
        QCOMPARE(s.readSettings().incomingDownloadDirectory, std::nullopt);
        QCOMPARE(s.readAccountEmail(), std::nullopt);
        QCOMPARE(s.readAccountUserId(), std::nullopt);
        QCOMPARE(s.readAccountCredentialHash(), std::nullopt);
        QCOMPARE(s.readAndroidRestoreMarker(), std::nullopt);
        QCOMPARE(s.readTlsMaterialVersion(), std::nullopt);
        QVERIFY(!awaitResult(s.readIdentity()).has_value());
        QCOMPARE(awaitResult(s.readTlsCertificatePem()), std::nullopt);
        QCOMPARE(awaitResult(s.readTlsPrivateKeyPem()), std::nullopt);
        QVERIFY(awaitResult(s.readPeers()).isEmpty());
        QVERIFY(s.readPendingRemoteUnpairs().isEmpty());
        QVERIFY(awaitResult(s.readHistory()).isEmpty());
        QVERIFY(awaitResult(s.readTransferDrafts()).isEmpty());
        QVERIFY(awaitResult(s.readTransfers()).isEmpty());
        QVERIFY(!awaitResult(s.readPendingEvent()).has_value());
        QVERIFY(s.readDueClipboardDeliveries(kNowMs).isEmpty());
        QCOMPARE(s.readNextClipboardAttemptAtMs(), std::nullopt);
    }

    // Every read of the service, none of which may fail.
    void _verifyEveryReadSucceeds()
    {
        StorageService &s = *_storage;
        s.readOnboarded();
        s.readPaused();
        s.readSettings();
        s.readAccountEmail();
        s.readTlsMaterialVersion();
        awaitResult(s.readIdentity());
        awaitResult(s.readPeers());
        s.readPendingRemoteUnpairs();
        awaitResult(s.readHistory());
        awaitResult(s.readTransferDrafts());
        awaitResult(s.readTransfers());
        awaitResult(s.readPendingEvent());
        s.readDueClipboardDeliveries(kNowMs);
        s.readNextClipboardAttemptAtMs();
        awaitResult(s.hasSeenEventId(QStringLiteral("any"), kNowMs));
    }

private Q_SLOTS:
    void init()
    {
        _env = std::make_unique<test::IsolatedEnvironment>();
        _secure = std::make_shared<test::FakeSecureState>();
    }
    void cleanup()
    {
        _stop();
        _env.reset();
    }

    void sharedPreferencesKeepEachOthersKeys()
    {
        auto preferences = std::make_shared<PreferencesStore>(PreferencesStore::load());
        _storage = awaitResult(StorageService::create(preferences, RuntimeDatabase::create(),
            std::make_unique<test::FakeSecureStore>(_secure), &_clock));
        preferences->setText(QStringLiteral("analytics_install_id"), QStringLiteral("install-1"));
        awaitResult(_storage->savePaused(true));

        const auto reloaded = PreferencesStore::load();
        QCOMPARE(reloaded.readText(QStringLiteral("analytics_install_id")),
            std::optional<QString>(QStringLiteral("install-1")));
        QCOMPARE(reloaded.readBool(QStringLiteral("sync_paused")), std::optional<bool>(true));
    }

    void freshStoreReadsDefaults()
    {
        _start();
        _verifyEverythingAbsent();
        // The first start records only that the move of an earlier layout is done.
        QCOMPARE(
            compact(preferencesOnDisk()), QStringLiteral(R"({"runtime_db_migrated_v2":true})"));
    }

    void settingsKeepTheirTypes_data()
    {
        QTest::addColumn<Read>("read");
        QTest::addColumn<QByteArray>("storedJson");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char *name, Read read, const char *json, const char *expected) {
            QTest::newRow(name) << read << QByteArray(json) << QString::fromUtf8(expected);
        };
        row(
            "onboarded", [](StorageService &s) { return text(s.readOnboarded()); },
            R"({"onboarded":true})", "true");
        row(
            "sync paused", [](StorageService &s) { return text(s.readPaused()); },
            R"({"sync_paused":true})", "true");
        row(
            "start at login off",
            [](StorageService &s) { return text(s.readSettings().startAtLogin); },
            R"({"start_at_login":false})", "false");
        row(
            "auto approve",
            [](StorageService &s) { return text(s.readSettings().autoApproveDownloadsEnabled); },
            R"({"auto_approve_downloads":true})", "true");
        row(
            "android notification",
            [](StorageService &s) {
                return text(s.readSettings().androidPersistentNotificationEnabled);
            },
            R"({"android_persistent_notification_enabled":true})", "true");
        row(
            "dashboard activation",
            [](StorageService &s) { return text(s.readSettings().dashboardActivationCompleted); },
            R"({"dashboard_activation_completed":true})", "true");
        row(
            "tls material version",
            [](StorageService &s) { return text(s.readTlsMaterialVersion()); },
            R"({"tls_material_version":4})", "4");
        row(
            "download folder keeps its blanks",
            [](StorageService &s) { return text(s.readSettings().incomingDownloadDirectory); },
            R"({"incoming_download_directory":"  /home/u/In  "})", "  /home/u/In  ");
        row(
            "download folder of blanks",
            [](StorageService &s) { return text(s.readSettings().incomingDownloadDirectory); },
            R"({"incoming_download_directory":"   "})", "null");
        row(
            "account e-mail trimmed", [](StorageService &s) { return text(s.readAccountEmail()); },
            R"({"account_email":"  a@example.org "})", "a@example.org");
        row(
            "account user id blank", [](StorageService &s) { return text(s.readAccountUserId()); },
            R"({"account_user_id":" "})", "null");
        row(
            "restore marker as stored",
            [](StorageService &s) { return text(s.readAndroidRestoreMarker()); },
            R"({"android_restore_marker":" m1 "})", " m1 ");
    }
    void settingsKeepTheirTypes()
    {
        QFETCH(Read, read);
        QFETCH(QByteArray, storedJson);
        QFETCH(QString, expected);
        Json stored = parseJsonObjectText(storedJson);
        stored["runtime_db_migrated_v2"] = true;
        writePreferences(stored);
        _start();
        QCOMPARE(read(*_storage), expected);
    }

    void settingWritesAreTyped()
    {
        _start();
        awaitResult(_storage->saveOnboarded());
        awaitResult(_storage->savePaused(true));
        awaitResult(_storage->saveSetting(sync_settings::kStartAtLogin, false));
        awaitResult(_storage->saveSetting(sync_settings::kAutoApproveDownloads, true));
        awaitResult(_storage->saveSetting(
            sync_settings::kIncomingDownloadDirectory, QStringLiteral("  /home/u/In ")));
        awaitResult(_storage->saveAccountEmail(QStringLiteral(" a@example.org ")));
        awaitResult(_storage->saveAccountUserId(QStringLiteral("   ")));
        awaitResult(_storage->saveAndroidRestoreMarker(QStringLiteral(" m1 ")));
        awaitResult(_storage->saveTlsMaterials(QStringLiteral("CERT"), QStringLiteral("KEY")));
        const Json stored = preferencesOnDisk();
        QCOMPARE(compact(stored),
            QStringLiteral(R"({"runtime_db_migrated_v2":true,"onboarded":true,)"
                           R"("sync_paused":true,"start_at_login":false,)"
                           R"("auto_approve_downloads":true,)"
                           R"("incoming_download_directory":"/home/u/In",)"
                           R"("account_email":"a@example.org",)"
                           R"("android_restore_marker":"m1","tls_material_version":5})"));
        struct stat info { };
        QCOMPARE(::stat(QFile::encodeName(_storage->preferencesFilePath()).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 0777), 0600);

        // Saving blanks or none removes the key.
        awaitResult(
            _storage->saveSetting(sync_settings::kIncomingDownloadDirectory, QStringLiteral("  ")));
        awaitResult(_storage->saveAccountEmail(std::nullopt));
        awaitResult(_storage->saveAndroidRestoreMarker(QStringLiteral(" ")));
        awaitResult(_storage->clearTlsMaterials());
        const Json after = preferencesOnDisk();
        for (const char *key : {"incoming_download_directory", "account_email",
                 "android_restore_marker", "tls_material_version"}) {
            QVERIFY2(!after.contains(key), key);
        }
        QVERIFY(_secure->items.isEmpty());

        _restart();
        QCOMPARE(_storage->readSettings().startAtLogin, false);
        QCOMPARE(_storage->readPaused(), true);
    }

    // Each setting of the list: saved away from its default, it alone is on disk under its key
    // and reads back after a restart; every other setting keeps its default.
    void everySettingRoundTrips()
    {
        sync_settings::forEach([this]<typename T>(const SyncSetting<T> &setting) {
            _stop();
            _env.reset();
            _env = std::make_unique<test::IsolatedEnvironment>();
            _start();
            SyncSettings expected;
            if constexpr (std::is_same_v<T, bool>)
                expected.*setting.member = !(expected.*setting.member);
            else
                expected.*setting.member = QStringLiteral("/home/u/In");
            awaitResult(_storage->saveSetting(setting, expected.*setting.member));
            Json stored = preferencesOnDisk();
            QVERIFY2(stored.contains(setting.key), setting.key);
            stored.erase(setting.key);
            QCOMPARE(compact(stored), QStringLiteral(R"({"runtime_db_migrated_v2":true})"));
            _restart();
            QVERIFY2(_storage->readSettings() == expected, setting.key);
        });
    }

    // Every typed preference holding a value of another type: each is dropped and reported,
    // in the order of the preferences, and every read goes on with its value-when-absent.
    void everyMistypedPreferenceIsDroppedInOrder()
    {
        const QStringList flags {"onboarded", "sync_paused", "start_at_login",
            "auto_approve_downloads", "android_persistent_notification_enabled",
            "dashboard_activation_completed", "runtime_db_migrated_v2"};
        const QStringList integers {"tls_material_version", "connected_device_ids_updated_at_ms"};
        const QStringList order {"onboarded", "sync_paused", "start_at_login",
            "auto_approve_downloads", "incoming_download_directory",
            "android_persistent_notification_enabled", "dashboard_activation_completed",
            "device_identity", "tls_material_version", "android_restore_marker", "account_email",
            "account_user_id", "paired_peers", "connected_device_ids",
            "connected_device_ids_updated_at_ms", "runtime_db_migrated_v2", "history_entries",
            "transfer_drafts", "transfers", "pending_event"};
        Json stored = Json::object();
        for (const QString &name : order) {
            if (flags.contains(name) || integers.contains(name))
                stored[name.toStdString()] = "not of its type";
            else
                stored[name.toStdString()] = 7;
        }
        writePreferences(stored);

        _start();
        QStringList dropped;
        _storage->setDroppedValueListener([&dropped](const DroppedStoredValue &value) {
            if (value.place == QLatin1String("preferences"))
                dropped << value.key;
        });
        QCOMPARE(dropped, order);
        _verifyEverythingAbsent();
    }

    void damagedPreferencesFailTheStartAndStay()
    {
        QDir().mkpath(QFileInfo(preferencesPath()).absolutePath());
        QFile file(preferencesPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"onboarded\":tr");
        file.close();
        QVERIFY_THROWS_EXCEPTION(PreferencesError, awaitResult(_create()));
        QCOMPARE(fileBytes(preferencesPath()), QByteArray("{\"onboarded\":tr"));
    }

    void identityRoundTrip()
    {
        _start();
        const DeviceIdentity identity {QStringLiteral("d-1"), QStringLiteral("Desk"),
            QStringLiteral("Linux"), QStringLiteral("ab"), {}};
        awaitResult(_storage->saveIdentity(identity));
        QCOMPARE(QString::fromStdString(preferencesOnDisk()["device_identity"].get<std::string>()),
            compact(identity.toJson()));
        _restart();
        const auto read = awaitResult(_storage->readIdentity());
        QVERIFY(read.has_value());
        QCOMPARE(compact(read->toJson()), compact(identity.toJson()));
        awaitResult(_storage->clearIdentity());
        QVERIFY(!awaitResult(_storage->readIdentity()).has_value());
    }

    void peerLifeCycle()
    {
        _start();
        awaitResult(_storage->savePeers({peer("A", "tok-a", 200), peer("B", "tok-b", 100)}));
        QCOMPARE(_secure->items.value(tokenKey("A")), QStringLiteral("tok-a"));
        QCOMPARE(_secure->items.value(tokenKey("B")), QStringLiteral("tok-b"));
        auto peers = awaitResult(_storage->readPeers());
        QCOMPARE(deviceIds(peers), (QStringList {"A", "B"}));
        QCOMPARE(peers[0].token, QStringLiteral("tok-a"));
        QCOMPARE(peers[1].token, QStringLiteral("tok-b"));
        const Json mirror = parseJsonText(
            QString::fromStdString(preferencesOnDisk()["paired_peers"].get<std::string>())
                .toUtf8());
        QCOMPARE(mirror.size(), std::size_t(2));
        QVERIFY(mirror[0]["token"] == Json(""));

        // B leaves: its token goes, and only after the table and mirror no longer list it.
        _secure->items.insert(tokenKey("never-paired"), QStringLiteral("kept"));
        _secure->operations.clear();
        awaitResult(_storage->savePeers({peer("A", "tok-a2", 300)}));
        QCOMPARE(_secure->operations,
            (QStringList {QStringLiteral("write ") + tokenKey("A"),
                QStringLiteral("remove ") + tokenKey("B")}));
        QVERIFY(!_secure->items.contains(tokenKey("B")));
        QCOMPARE(_secure->items.value(tokenKey("never-paired")), QStringLiteral("kept"));
        peers = awaitResult(_storage->readPeers());
        QCOMPARE(deviceIds(peers), QStringList {"A"});
        QCOMPARE(peers[0].token, QStringLiteral("tok-a2"));

        // The last peer removed: empty table, no token, the mirror an empty array.
        awaitResult(_storage->removePeer(QStringLiteral("A")));
        QVERIFY(!_secure->items.contains(tokenKey("A")));
        QCOMPARE(QString::fromStdString(preferencesOnDisk()["paired_peers"].get<std::string>()),
            QStringLiteral("[]"));
        QVERIFY(awaitResult(_storage->readPeers()).isEmpty());
    }

    void removePeerDropsItsDeliveries()
    {
        _start();
        awaitResult(_storage->savePeers({peer("A", "ta", 2), peer("B", "tb", 1)}));
        awaitResult(_storage->queueClipboardEvent(
            clipboardEvent("e1", 10), {QStringLiteral("A"), QStringLiteral("B")}));
        awaitResult(_storage->queueClipboardEvent(clipboardEvent("e2", 20), {QStringLiteral("A")}));
        awaitResult(_storage->removePeer(QStringLiteral("A")));
        const auto due = _storage->readDueClipboardDeliveries(kNowMs);
        QCOMPARE(due.size(), 1);
        QCOMPARE(due[0].peerDeviceId, QStringLiteral("B"));
        QCOMPARE(awaitResult(_storage->readPendingEvent())->eventId, QStringLiteral("e1"));
        QCOMPARE(deviceIds(awaitResult(_storage->readPeers())), QStringList {"B"});
    }

    void emptyTableIsRefilledFromTheMirror()
    {
        _start();
        awaitResult(_storage->savePeers({peer("A", "tok-a", 2), peer("B", "tok-b", 1)}));
        // The database file is lost; the preferences and the secure store survive.
        _stop();
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(_databasePath() + QLatin1String(suffix));
        _start();
        const auto peers = awaitResult(_storage->readPeers());
        QCOMPARE(deviceIds(peers), (QStringList {"A", "B"}));
        QCOMPARE(peers[0].token, QStringLiteral("tok-a"));
        QCOMPARE(peers[1].token, QStringLiteral("tok-b"));
    }

    void peerHostIsSanitisedInTableAndMirror()
    {
        // A mirror left with a bracketed, zoned, dotted host and an empty table.
        const QList<PairedPeer> stored {peer("A", "", 5, "[fe80::1%en0].")};
        writePreferences(Json {
            {"runtime_db_migrated_v2", true}, {"paired_peers", jsonArrayOf(stored).toStdString()}});
        _secure->items.insert(tokenKey("A"), QStringLiteral("tok-a"));
        _start();
        const auto peers = awaitResult(_storage->readPeers());
        QCOMPARE(peers.size(), 1);
        QCOMPARE(peers[0].host, QStringLiteral("fe80::1"));
        QCOMPARE(peers[0].token, QStringLiteral("tok-a"));
        const auto mirror
            = QString::fromStdString(preferencesOnDisk()["paired_peers"].get<std::string>());
        QVERIFY(mirror.contains(QStringLiteral("\"host\":\"fe80::1\"")));
        _stop();
        auto database = RuntimeDatabase::create();
        const auto rows = database->readPeers();
        QCOMPARE(rows.size(), 1);
        QVERIFY(rows[0].data.contains(QStringLiteral("\"host\":\"fe80::1\"")));
        QVERIFY(rows[0].data.contains(QStringLiteral("\"token\":\"\"")));

        // savePeers sanitises on the way in too.
        database.reset();
        _start();
        awaitResult(_storage->savePeers({peer("B", "tb", 7, " [::ffff:192.168.1.9] ")}));
        QCOMPARE(awaitResult(_storage->readPeers())[0].host, QStringLiteral("192.168.1.9"));
    }

    void peerWithoutSecureTokenReadsEmpty()
    {
        _start();
        awaitResult(_storage->savePeers({peer("A", "ta", 1)}));
        _secure->items.remove(tokenKey("A"));
        QCOMPARE(awaitResult(_storage->readPeers())[0].token, QString());
    }

    // A value found where an earlier version kept it is returned, moved into the secure store and
    // removed from its old place.
    void legacySecureValuesAreRelocated_data()
    {
        QTest::addColumn<QString>("secureKey");
        QTest::addColumn<bool>("inRuntimeState");
        QTest::addColumn<QString>("value");
        QTest::addColumn<Read>("read");
        QTest::newRow("certificate")
            << QStringLiteral("secure_tls_certificate_pem") << false << QStringLiteral("CERT")
            << Read([](StorageService &s) { return text(awaitResult(s.readTlsCertificatePem())); });
        QTest::newRow("private key")
            << QStringLiteral("secure_tls_private_key_pem") << false << QStringLiteral("KEY")
            << Read([](StorageService &s) { return text(awaitResult(s.readTlsPrivateKeyPem())); });
        QTest::newRow("credential hash, read at create")
            << QStringLiteral("secure_account_credential_hash") << false << QStringLiteral("h1")
            << Read([](StorageService &s) { return text(s.readAccountCredentialHash()); });
        QTest::newRow("peer token")
            << tokenKey("A") << false << QStringLiteral("tok-a")
            << Read([](StorageService &s) { return awaitResult(s.readPeers()).value(0).token; });
        const QString unpairs = jsonArrayOf(QList<PendingRemoteUnpair> {
            PendingRemoteUnpair {QStringLiteral("gone"), QStringLiteral("10.0.0.2"), 49876,
                QStringLiteral("ff"), QStringLiteral("tok-gone"), 1, 2}});
        QTest::newRow("pending unpairs from runtime state, read at create")
            << QStringLiteral("secure_pending_remote_unpairs") << true << unpairs
            << Read([](StorageService &s) { return jsonArrayOf(s.readPendingRemoteUnpairs()); });
    }
    void legacySecureValuesAreRelocated()
    {
        QFETCH(QString, secureKey);
        QFETCH(bool, inRuntimeState);
        QFETCH(QString, value);
        QFETCH(Read, read);
        // A peer listed in the mirror only, so that reading the peers looks up its token.
        Json preferences {{"runtime_db_migrated_v2", true},
            {"paired_peers", jsonArrayOf(QList<PairedPeer> {peer("A", "", 1)}).toStdString()}};
        if (inRuntimeState)
            RuntimeDatabase::create()->saveState(QStringLiteral("pending_remote_unpairs"), value);
        else
            preferences[secureKey.toStdString()] = value.toStdString();
        writePreferences(preferences);
        _start();
        QCOMPARE(read(*_storage), value);
        QCOMPARE(_secure->items.value(secureKey), value);
        QVERIFY(!preferencesOnDisk().contains(secureKey.toStdString()));
        _stop();
        QCOMPARE(RuntimeDatabase::create()->readState(QStringLiteral("pending_remote_unpairs")),
            std::nullopt);
    }

    void secureWritesReplaceLegacyCopies()
    {
        writePreferences(
            Json {{"runtime_db_migrated_v2", true}, {"secure_tls_certificate_pem", "OLD"}});
        _secure->items.insert(QStringLiteral("secure_tls_certificate_pem"), QStringLiteral("NEW"));
        _start();
        // The secure item wins and the old copy stays until the value is written or removed.
        QCOMPARE(awaitResult(_storage->readTlsCertificatePem()), QStringLiteral("NEW"));
        awaitResult(_storage->saveTlsMaterials(QStringLiteral("CERT"), QStringLiteral("KEY")));
        QVERIFY(!preferencesOnDisk().contains("secure_tls_certificate_pem"));
        QCOMPARE(_secure->items.value(QStringLiteral("secure_tls_certificate_pem")),
            QStringLiteral("CERT"));
        QCOMPARE(_storage->readTlsMaterialVersion(), std::optional<qint64>(5));
    }

    void cachedSecureValues()
    {
        _start();
        awaitResult(_storage->saveAccountCredentialHash(QStringLiteral(" hash-1 ")));
        QCOMPARE(_storage->readAccountCredentialHash(), QStringLiteral("hash-1"));
        QCOMPARE(_secure->items.value(QStringLiteral("secure_account_credential_hash")),
            QStringLiteral("hash-1"));
        const QList<PendingRemoteUnpair> unpairs {PendingRemoteUnpair {QStringLiteral("d"),
            QStringLiteral("h"), 1, QStringLiteral("f"), QStringLiteral("t"), 2, 3}};
        awaitResult(_storage->savePendingRemoteUnpairs(unpairs));
        QCOMPARE(jsonArrayOf(_storage->readPendingRemoteUnpairs()), jsonArrayOf(unpairs));
        _restart();
        QCOMPARE(_storage->readAccountCredentialHash(), QStringLiteral("hash-1"));
        QCOMPARE(jsonArrayOf(_storage->readPendingRemoteUnpairs()), jsonArrayOf(unpairs));

        awaitResult(_storage->saveAccountCredentialHash(QStringLiteral("  ")));
        awaitResult(_storage->savePendingRemoteUnpairs({}));
        QCOMPARE(_storage->readAccountCredentialHash(), std::nullopt);
        QVERIFY(_storage->readPendingRemoteUnpairs().isEmpty());
        QVERIFY(_secure->items.isEmpty());
    }

    void secureWriteFailureKeepsTheCache()
    {
        _start();
        awaitResult(_storage->saveAccountCredentialHash(QStringLiteral("hash-1")));
        _secure->failingWriteKey = QStringLiteral("secure_account_credential_hash");
        QVERIFY_THROWS_EXCEPTION(SecureStoreError,
            awaitResult(_storage->saveAccountCredentialHash(QStringLiteral("hash-2"))));
        QCOMPARE(_storage->readAccountCredentialHash(), QStringLiteral("hash-1"));
    }

    void startFailsWithoutSecureStore()
    {
        _secure->unavailable = true;
        try {
            awaitResult(_create());
            QFAIL("started without a secure store");
        } catch (const SecureStoreError &error) {
            QVERIFY(QByteArray(error.what()).contains("Secret Service"));
        }
    }

    void connectedDeviceIds()
    {
        _start();
        awaitResult(_storage->saveConnectedDeviceIds({QStringLiteral("A"), QStringLiteral("B")}));
        const Json stored = preferencesOnDisk();
        QVERIFY(stored["connected_device_ids"] == Json(R"(["A","B"])"));
        QVERIFY(stored["connected_device_ids_updated_at_ms"] == Json(kNowMs));
        _stop();
        QCOMPARE(RuntimeDatabase::create()->readState(QStringLiteral("connected_device_ids")),
            QStringLiteral(R"(["A","B"])"));
    }

    void listsRoundTrip()
    {
        _start();
        awaitResult(_storage->saveHistory({historyEntry("h1", 1), historyEntry("h2", 2)}));
        awaitResult(_storage->saveTransferDrafts({draft("d1", 5), draft("d2", 9)}));
        awaitResult(_storage->saveTransfers({transfer("t1", 50), transfer("t2", 40)}));
        _restart();
        const auto history = awaitResult(_storage->readHistory());
        QCOMPARE(history.size(), 2);
        QCOMPARE(history[0].eventId, QStringLiteral("h2"));
        QCOMPARE(compact(history[1].toJson()), compact(historyEntry("h1", 1).toJson()));
        const auto drafts = awaitResult(_storage->readTransferDrafts());
        QCOMPARE(drafts[0].draftId, QStringLiteral("d2"));
        QCOMPARE(compact(drafts[1].toJson()), compact(draft("d1", 5).toJson()));
        const auto transfers = awaitResult(_storage->readTransfers());
        QCOMPARE(transfers[0].transferId, QStringLiteral("t1"));
        QCOMPARE(compact(transfers[1].toJson()), compact(transfer("t2", 40).toJson()));
    }

    // Later saves of the history write only what changed; a read gives the list as saved,
    // entries of one millisecond included, however each save was written.
    void historySavesKeepTheListOrder()
    {
        _start();
        const auto ids = [this] {
            QStringList result;
            for (const HistoryEntry &entry : awaitResult(_storage->readHistory()))
                result.append(entry.eventId);
            return result;
        };
        const auto save = [this](const QList<const char *> &eventIds) {
            QList<HistoryEntry> entries;
            for (const char *eventId : eventIds)
                entries.append(historyEntry(eventId, 7));
            awaitResult(_storage->saveHistory(entries));
        };
        save({"b", "a"});
        QCOMPARE(ids(), (QStringList {"b", "a"}));
        save({"d", "c", "b"}); // two in front, the last one dropped
        QCOMPARE(ids(), (QStringList {"d", "c", "b"}));
        save({"c", "d", "b"}); // reordered: written whole
        QCOMPARE(ids(), (QStringList {"c", "d", "b"}));
        HistoryEntry changed = historyEntry("d", 7);
        changed.text = QStringLiteral("changed text");
        awaitResult(_storage->saveHistory({historyEntry("c", 7), changed, historyEntry("b", 7)}));
        _restart();
        const QList<HistoryEntry> stored = awaitResult(_storage->readHistory());
        QCOMPARE(stored.size(), 3);
        QCOMPARE(stored.at(1).text, QStringLiteral("changed text"));
        QCOMPARE(ids(), (QStringList {"c", "d", "b"}));
    }

    // One damaged value per place where stored data is kept: the start-up and every read go on,
    // the damaged value alone is gone, reported once (not again at the next start), and the
    // value stored beside it ("good") still reads.
    void damagedValueIsDroppedOnce_data()
    {
        QTest::addColumn<Damage>("damage");
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("key");
        QTest::addColumn<Survivors>("survivors");
        QTest::addColumn<QStringList>("expected");
        const QStringList good {QStringLiteral("good")};
        const QStringList goodOutbox {QStringLiteral("good"), QStringLiteral("pending good")};

        const auto sql = [](const char *statement) {
            return Damage([statement](DamagedStores &stores) { stores.database.exec(statement); });
        };
        const auto peers = Survivors([](StorageService &s) {
            QStringList ids;
            for (const auto &p : awaitResult(s.readPeers()))
                ids.append(p.identity.deviceId);
            return ids;
        });
        const auto history = Survivors([](StorageService &s) {
            QStringList ids;
            for (const auto &entry : awaitResult(s.readHistory()))
                ids.append(entry.eventId);
            return ids;
        });
        const auto drafts = Survivors([](StorageService &s) {
            QStringList ids;
            for (const auto &d : awaitResult(s.readTransferDrafts()))
                ids.append(d.draftId);
            return ids;
        });
        const auto transfers = Survivors([](StorageService &s) {
            QStringList ids;
            for (const auto &t : awaitResult(s.readTransfers()))
                ids.append(t.transferId);
            return ids;
        });
        const auto outbox = Survivors([](StorageService &s) {
            QStringList ids;
            for (const auto &d : s.readDueClipboardDeliveries(kNowMs))
                ids.append(d.eventId);
            if (const auto pending = awaitResult(s.readPendingEvent()))
                ids.append(QStringLiteral("pending ") + pending->eventId);
            return ids;
        });
        const auto unpairs = Survivors([](StorageService &s) {
            QStringList ids;
            for (const auto &u : s.readPendingRemoteUnpairs())
                ids.append(u.deviceId);
            return ids;
        });

        QTest::newRow("peer JSON") << sql("UPDATE peers SET data = '{\"identity\":7}' "
                                          "WHERE device_id = 'bad'")
                                   << "peers"
                                   << "bad" << peers << good;
        QTest::newRow("peer time of another type")
            << sql("UPDATE peers SET updated_at_ms = 'soon' WHERE device_id = 'bad'") << "peers"
            << "'bad'" << peers << good;
        QTest::newRow("history enum") << sql(
            "UPDATE history_entries SET data = '{\"direction\":\"sideways\"}' "
            "WHERE event_id = 'bad'") << "history_entries"
                                      << "bad" << history << good;
        QTest::newRow("draft not JSON")
            << sql("UPDATE transfer_drafts SET data = '{\"draftId\":' WHERE draft_id = 'bad'")
            << "transfer_drafts"
            << "bad" << drafts << good;
        QTest::newRow("transfer phase") << sql(
            "UPDATE transfer_records SET data = '{\"phase\":\"teleporting\"}' "
            "WHERE transfer_id = 'bad'") << "transfer_records"
                                        << "bad" << transfers << good;
        QTest::newRow("transfer data as a blob")
            << sql("UPDATE transfer_records SET data = X'00' WHERE transfer_id = 'bad'")
            << "transfer_records"
            << "'bad'" << transfers << good;
        QTest::newRow("outbox event JSON")
            << sql("UPDATE clipboard_outbox_events SET data = '[1]' WHERE event_id = 'bad'")
            << "clipboard_outbox_events"
            << "bad" << outbox << goodOutbox;
        QTest::newRow("outbox delivery of another type") << sql(
            "UPDATE clipboard_outbox_deliveries SET attempt_count = 'x' "
            "WHERE event_id = 'bad'") << "clipboard_outbox_deliveries"
                                                         << "'bad' 'A'" << outbox << goodOutbox;
        QTest::newRow("seen id of another type")
            << sql("UPDATE dedupe_entries SET expires_at_ms = 'later' WHERE entry_key = 'bad'")
            << "dedupe_entries"
            << "'bad'" << Survivors([](StorageService &s) {
                   QStringList ids;
                   for (const char *id : {"good", "bad"}) {
                       if (awaitResult(s.hasSeenEventId(QString::fromLatin1(id), kNowMs)))
                           ids.append(QString::fromLatin1(id));
                   }
                   return ids;
               })
            << good;
        QTest::newRow("legacy pending event")
            << sql("DELETE FROM clipboard_outbox_events; "
                   "INSERT INTO runtime_state (key, value) VALUES ('pending_event', '{')")
            << "runtime_state"
            << "pending_event" << outbox << QStringList();
        QTest::newRow("preference of another type")
            << Damage([](DamagedStores &stores) { stores.preferences["onboarded"] = "yes"; })
            << "preferences"
            << "onboarded" << Survivors([](StorageService &s) {
                   return QStringList {text(s.readOnboarded()), text(s.readPaused())};
               })
            << QStringList {QStringLiteral("false"), QStringLiteral("true")};
        QTest::newRow("device identity")
            << Damage([](DamagedStores &stores) { stores.preferences["device_identity"] = "{"; })
            << "preferences"
            << "device_identity" << Survivors([](StorageService &s) {
                   return QStringList {text(awaitResult(s.readIdentity()).has_value())};
               })
            << QStringList {QStringLiteral("false")};
        QTest::newRow("mirror element of an emptied table")
            << Damage([](DamagedStores &stores) {
                   stores.database.exec("DELETE FROM peers");
                   Json mirror = parseJsonText(QByteArray::fromStdString(
                       stores.preferences["paired_peers"].get<std::string>()));
                   mirror.push_back(Json("not a peer"));
                   stores.preferences["paired_peers"] = jsonToCompactText(mirror).toStdString();
               })
            << "paired_peers"
            << "#2" << peers << QStringList {QStringLiteral("good"), QStringLiteral("bad")};
        QTest::newRow("pending unpair element") << Damage([](DamagedStores &stores) {
            QString &value = stores.secure.items["secure_pending_remote_unpairs"];
            value.replace(QStringLiteral("\"bad\""), QStringLiteral("[]"));
        }) << "secure_pending_remote_unpairs"
                                                << "#1" << unpairs << good;
    }
    void damagedValueIsDroppedOnce()
    {
        QFETCH(Damage, damage);
        QFETCH(QString, place);
        QFETCH(QString, key);
        QFETCH(Survivors, survivors);
        QFETCH(QStringList, expected);

        _start();
        const QStringList ids {QStringLiteral("good"), QStringLiteral("bad")};
        awaitResult(_storage->savePeers({peer("good", "tg", 2), peer("bad", "tb", 1)}));
        awaitResult(_storage->saveHistory({historyEntry("good", 2), historyEntry("bad", 1)}));
        awaitResult(_storage->saveTransferDrafts({draft("good", 2), draft("bad", 1)}));
        awaitResult(_storage->saveTransfers({transfer("good", 2), transfer("bad", 1)}));
        for (const QString &id : ids) {
            awaitResult(_storage->queueClipboardEvent(
                clipboardEvent(id == ids[0] ? "good" : "bad", id == ids[0] ? 2 : 1),
                {QStringLiteral("A")}));
            awaitResult(_storage->rememberEventId(id, kNowMs + 1000));
        }
        PendingRemoteUnpair good;
        good.deviceId = ids[0];
        PendingRemoteUnpair bad;
        bad.deviceId = ids[1];
        awaitResult(_storage->savePendingRemoteUnpairs({good, bad}));
        awaitResult(_storage->savePaused(true));
        _stop();

        {
            DamagedStores stores {
                test::RawConnection(_databasePath()), preferencesOnDisk(), *_secure};
            damage(stores);
            writePreferences(stores.preferences);
        }

        QList<DroppedStoredValue> dropped;
        const auto listen = [&] {
            _storage->setDroppedValueListener(
                [&](const DroppedStoredValue &value) { dropped.append(value); });
        };
        _start();
        listen();
        _verifyEveryReadSucceeds();
        QCOMPARE(survivors(*_storage), expected);
        QCOMPARE(dropped.size(), 1);
        QCOMPARE(dropped[0].place, place);
        QCOMPARE(dropped[0].key, key);
        QVERIFY(!dropped[0].reason.isEmpty());

        dropped.clear();
        _restart();
        listen();
        _verifyEveryReadSucceeds();
        QCOMPARE(survivors(*_storage), expected);
        QCOMPARE(dropped.size(), 0);
    }

    void pendingEventPrefersTheOutbox()
    {
        const ClipboardSyncEvent legacy = clipboardEvent("legacy", 1);
        writePreferences(Json {{"pending_event", compact(legacy.toJson()).toStdString()}});
        _start();
        QCOMPARE(awaitResult(_storage->readPendingEvent())->eventId, QStringLiteral("legacy"));
        awaitResult(_storage->queueClipboardEvent(clipboardEvent("e1", 10), {QStringLiteral("A")}));
        QCOMPARE(awaitResult(_storage->readPendingEvent())->eventId, QStringLiteral("e1"));
        awaitResult(
            _storage->markClipboardDeliveryInFlight(QStringLiteral("e1"), 20, QStringLiteral("A")));
        awaitResult(_storage->markClipboardDeliveryFailed(
            1, QStringLiteral("e1"), QStringLiteral("offline"), 2020, 20, QStringLiteral("A")));
        QCOMPARE(_storage->readNextClipboardAttemptAtMs(), std::optional<qint64>(2020));
        QVERIFY(_storage->readDueClipboardDeliveries(2019).isEmpty());
        QCOMPARE(
            _storage->readDueClipboardDeliveries(2020)[0].lastError, QStringLiteral("offline"));
        // The acknowledgement that leaves nothing waiting removes the legacy value too.
        awaitResult(
            _storage->markClipboardDeliveryAcked(QStringLiteral("e1"), 30, QStringLiteral("A")));
        QVERIFY(!awaitResult(_storage->readPendingEvent()).has_value());
    }

    void seenEventIds()
    {
        _start();
        awaitResult(_storage->rememberEventId(QStringLiteral("e"), kNowMs + 86'400'000));
        QVERIFY(awaitResult(_storage->hasSeenEventId(QStringLiteral("e"), kNowMs)));
        awaitResult(_storage->pruneDedupeEntries(kNowMs + 86'400'000));
        QVERIFY(!awaitResult(_storage->hasSeenEventId(QStringLiteral("e"), kNowMs)));
    }

    void clearPairingDataKeepsTheRest()
    {
        _start();
        const DeviceIdentity identity {QStringLiteral("d-1"), QStringLiteral("Desk"),
            QStringLiteral("Linux"), QStringLiteral("ab"), {}};
        awaitResult(_storage->saveIdentity(identity));
        awaitResult(_storage->saveTlsMaterials(QStringLiteral("CERT"), QStringLiteral("KEY")));
        awaitResult(_storage->savePaused(true));
        awaitResult(_storage->savePeers({peer("A", "ta", 1)}));
        awaitResult(_storage->savePendingRemoteUnpairs({PendingRemoteUnpair {}}));
        awaitResult(_storage->saveConnectedDeviceIds({QStringLiteral("A")}));
        awaitResult(_storage->saveHistory({historyEntry("h", 1)}));
        awaitResult(_storage->saveTransferDrafts({draft("d", 1)}));
        awaitResult(_storage->saveTransfers({transfer("t", 1)}));
        awaitResult(_storage->queueClipboardEvent(clipboardEvent("e", 1), {QStringLiteral("A")}));
        awaitResult(_storage->rememberEventId(QStringLiteral("seen"), kNowMs + 1000));

        awaitResult(_storage->clearPairingData());

        QVERIFY(awaitResult(_storage->readPeers()).isEmpty());
        QVERIFY(!_secure->items.contains(tokenKey("A")));
        QVERIFY(_storage->readPendingRemoteUnpairs().isEmpty());
        QVERIFY(!_secure->items.contains(QStringLiteral("secure_pending_remote_unpairs")));
        QVERIFY(!awaitResult(_storage->readPendingEvent()).has_value());
        QVERIFY(!awaitResult(_storage->hasSeenEventId(QStringLiteral("seen"), kNowMs)));
        const Json stored = preferencesOnDisk();
        QVERIFY(!stored.contains("paired_peers"));
        QVERIFY(!stored.contains("connected_device_ids"));
        QVERIFY(stored.contains("connected_device_ids_updated_at_ms"));
        QVERIFY(awaitResult(_storage->readIdentity()).has_value());
        QCOMPARE(awaitResult(_storage->readTlsCertificatePem()), QStringLiteral("CERT"));
        QCOMPARE(_storage->readTlsMaterialVersion(), std::optional<qint64>(5));
        QCOMPARE(_storage->readPaused(), true);
        QCOMPARE(awaitResult(_storage->readHistory()).size(), 1);
        QCOMPARE(awaitResult(_storage->readTransferDrafts()).size(), 1);
        QCOMPARE(awaitResult(_storage->readTransfers()).size(), 1);
    }

    void clearAllDataLeavesEverythingAbsent()
    {
        _start();
        awaitResult(_storage->saveOnboarded());
        awaitResult(_storage->saveSetting(sync_settings::kStartAtLogin, false));
        awaitResult(_storage->saveAccountCredentialHash(QStringLiteral("h")));
        awaitResult(_storage->saveTlsMaterials(QStringLiteral("CERT"), QStringLiteral("KEY")));
        awaitResult(_storage->savePeers({peer("A", "ta", 1)}));
        awaitResult(_storage->saveHistory({historyEntry("h", 1)}));
        awaitResult(_storage->queueClipboardEvent(clipboardEvent("e", 1), {QStringLiteral("A")}));
        _secure->operations.clear();

        awaitResult(_storage->clearAllData());

        QCOMPARE(_secure->operations, QStringList {QStringLiteral("removeAll")});
        QVERIFY(_secure->items.isEmpty());
        QCOMPARE(compact(preferencesOnDisk()), QStringLiteral("{}"));
        _verifyEverythingAbsent();
    }

    void legacyLayoutIsMoved()
    {
        const QList<PairedPeer> peers {
            peer("A", "tok-a", 2, "[fe80::1%en0]."), peer("B", "tok-b", 1)};
        writePreferences(Json {{"onboarded", true},
            {"paired_peers", jsonArrayOf(peers).toStdString()},
            {"history_entries",
                jsonArrayOf(QList<HistoryEntry> {historyEntry("h", 1)}).toStdString()},
            {"transfer_drafts", jsonArrayOf(QList<StagedLocalShare> {draft("d", 1)}).toStdString()},
            {"transfers", jsonArrayOf(QList<FileTransferRecord> {transfer("t", 1)}).toStdString()},
            {"pending_event", compact(clipboardEvent("p", 1).toJson()).toStdString()},
            {"connected_device_ids", R"(["A"])"}});
        _start();

        const Json stored = preferencesOnDisk();
        QCOMPARE(
            compact(stored), QStringLiteral(R"({"onboarded":true,"runtime_db_migrated_v2":true})"));
        QCOMPARE(_secure->items.value(tokenKey("A")), QStringLiteral("tok-a"));
        QCOMPARE(_secure->items.value(tokenKey("B")), QStringLiteral("tok-b"));
        QCOMPARE(awaitResult(_storage->readHistory()).size(), 1);
        QCOMPARE(awaitResult(_storage->readTransferDrafts()).size(), 1);
        QCOMPARE(awaitResult(_storage->readTransfers()).size(), 1);
        QCOMPARE(awaitResult(_storage->readPendingEvent())->eventId, QStringLiteral("p"));
        _stop();
        {
            auto database = RuntimeDatabase::create();
            QCOMPARE(database->readState(QStringLiteral("connected_device_ids")),
                QStringLiteral(R"(["A"])"));
            const auto rows = database->readPeers();
            QCOMPARE(rows.size(), 2);
            QVERIFY(rows[0].data.contains(QStringLiteral("\"host\":\"fe80::1\"")));
        }
        // Marked done: a later start moves nothing again.
        writePreferences(
            Json {{"runtime_db_migrated_v2", true}, {"history_entries", "not read again"}});
        _start();
        QCOMPARE(deviceIds(awaitResult(_storage->readPeers())), (QStringList {"A", "B"}));
        QCOMPARE(awaitResult(_storage->readPeers())[1].token, QStringLiteral("tok-b"));
    }

    // An error part-way leaves the move unmarked; the next start runs all of it again and ends
    // where an uninterrupted move would have, tokens included.
    void interruptedLegacyMoveRunsAgain()
    {
        const QList<PairedPeer> peers {peer("A", "tok-a", 2), peer("B", "tok-b", 1)};
        Json legacy {{"paired_peers", jsonArrayOf(peers).toStdString()},
            {"history_entries",
                jsonArrayOf(QList<HistoryEntry> {historyEntry("h", 1)}).toStdString()},
            {"pending_event", compact(clipboardEvent("p", 1).toJson()).toStdString()}};
        _secure->failingWriteKey = tokenKey("B");
        writePreferences(legacy);

        QVERIFY_THROWS_EXCEPTION(std::exception, awaitResult(_create()));
        const Json afterFailure = preferencesOnDisk();
        QVERIFY(!afterFailure.contains("runtime_db_migrated_v2"));
        QVERIFY(afterFailure["paired_peers"] == legacy["paired_peers"]);

        // The cause goes away: the store works again.
        _secure->failingWriteKey.reset();
        _start();
        const auto read = awaitResult(_storage->readPeers());
        QCOMPARE(deviceIds(read), (QStringList {"A", "B"}));
        QCOMPARE(read[0].token, QStringLiteral("tok-a"));
        QCOMPARE(read[1].token, QStringLiteral("tok-b"));
        QCOMPARE(awaitResult(_storage->readHistory()).size(), 1);
        QCOMPARE(
            compact(preferencesOnDisk()), QStringLiteral(R"({"runtime_db_migrated_v2":true})"));
    }

    void legacyPeerWithoutTokenKeepsItsStoredToken()
    {
        writePreferences(
            Json {{"paired_peers", jsonArrayOf(QList<PairedPeer> {peer("A", "", 1)}).toStdString()},
                {"secure_peer_token_A", "tok-a"}});
        _start();
        QCOMPARE(awaitResult(_storage->readPeers())[0].token, QStringLiteral("tok-a"));
        QVERIFY(!preferencesOnDisk().contains("secure_peer_token_A"));
    }

    void noSecretReachesEitherFile()
    {
        const QString token = QStringLiteral("pair-token-7f3e9a1c");
        const QString secondToken = QStringLiteral("pair-token-55d0b2e4");
        const QString legacyToken = QStringLiteral("pair-token-legacy-0c1d");
        writePreferences(Json {
            {"paired_peers",
                jsonArrayOf(QList<PairedPeer> {peer("L", "", 1, "[fe80::2%en0]")}).toStdString()},
            {"secure_peer_token_L", legacyToken.toStdString()}});
        _start();
        awaitResult(_storage->readPeers());
        PairedPeer withToken = peer("A", "", 3, "[fe80::1%en0].");
        withToken.token = token;
        PairedPeer second = peer("B", "", 2);
        second.token = secondToken;
        awaitResult(_storage->savePeers({withToken, second, peer("L", "", 1)}));
        awaitResult(_storage->readPeers());
        awaitResult(_storage->savePendingRemoteUnpairs({PendingRemoteUnpair::fromPeer(second)}));
        awaitResult(_storage->removePeer(QStringLiteral("B")));
        awaitResult(_storage->savePeers({withToken}));
        awaitResult(_storage->saveTlsMaterials(QStringLiteral("-----BEGIN CERTIFICATE-----x"),
            QStringLiteral("-----BEGIN PRIVATE KEY-----y")));
        awaitResult(_storage->saveAccountCredentialHash(QStringLiteral("credential-hash-91")));
        _stop();

        QByteArray everything = fileBytes(preferencesPath());
        for (const char *suffix : {"", "-wal", "-shm"})
            everything += fileBytes(_databasePath() + QLatin1String(suffix));
        QVERIFY(everything.contains("\"deviceId\":\"A\"")); // the files are the right ones
        for (const QString &secret :
            {token, secondToken, legacyToken, QStringLiteral("BEGIN PRIVATE KEY"),
                QStringLiteral("BEGIN CERTIFICATE"), QStringLiteral("credential-hash-91")}) {
            QVERIFY2(!everything.contains(secret.toUtf8()), "a secret reached a file");
        }
    }
};

QTEST_GUILESS_MAIN(TestStorageService)
#include "tst_storage_service.moc"
