#pragma once

// The one place where sync state is kept between runs. It puts together three stores: the
// preferences file for settings and small values, the secure store for secret values (pair
// tokens, TLS material, the account credential hash, pending unpair notices) and the runtime
// database for the lists that change often. Pair tokens live only in the secure store: the peers
// table and its preferences mirror hold each peer with an empty token.
//
// Settings and small values are read at once from memory. The two secret values the engine needs
// synchronously (the account credential hash and the pending unpairs) are read from the secure
// store by create() and kept up to date by their writes. Everything else returns a task; a write
// has changed the in-memory preferences by the time it returns its task, and callers order their
// writes themselves (the engine's serial write queue). Failures of the stores reach the caller
// unchanged.
//
// Stored data is read defensively, so that one damaged record never stops the rest from
// loading: a row or list element whose JSON does not decode, a database row holding a value of
// another storage class than its column's, a preference of another type than its key's, and a
// secret list that does not decode are removed where they are kept and reported once (a warning
// in the log and to the dropped-value listener), and the read goes on without them.

#include "core/async/clock.h"
#include "core/domain/entities/sync_entities.h"
#include "core/domain/entities/sync_settings.h"
#include "core/services/device_identity_service.h"
#include "core/services/runtime_database.h"
#include "core/services/stores/preferences_store.h"
#include "core/services/stores/secure_store.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <functional>

namespace paxlume {

// A stored value that could not be read and was removed. `place` is the table, the preference
// or the secret list that held it; `key` is the record's id ("" for a whole value, "#<n>" for an
// element of a JSON array); `reason` is the decoding error, which never quotes the value.
struct DroppedStoredValue {
    QString place;
    QString key;
    QString reason;
};

class StorageService final : public IdentityStore {
public:
    // Preference keys (no prefix: the file is the application's own).
    struct Keys {
        static constexpr auto kOnboarded = "onboarded";
        static constexpr auto kSyncPaused = "sync_paused";
        // The user's settings have theirs in sync_settings.h.
        static constexpr auto kDeviceIdentity = "device_identity";
        static constexpr auto kTlsMaterialVersion = "tls_material_version";
        static constexpr auto kAndroidRestoreMarker = "android_restore_marker";
        static constexpr auto kAccountEmail = "account_email";
        static constexpr auto kAccountUserId = "account_user_id";
        static constexpr auto kPairedPeers = "paired_peers";
        static constexpr auto kConnectedDeviceIds = "connected_device_ids";
        static constexpr auto kConnectedDeviceIdsUpdatedAtMs = "connected_device_ids_updated_at_ms";
        static constexpr auto kRuntimeDbMigrated = "runtime_db_migrated_v2";
        static constexpr auto kLegacyHistory = "history_entries";
        static constexpr auto kLegacyDrafts = "transfer_drafts";
        static constexpr auto kLegacyTransfers = "transfers";
        static constexpr auto kPendingEvent = "pending_event";
    };
    // Secure store keys.
    struct SecureKeys {
        static constexpr auto kTlsCertificatePem = "secure_tls_certificate_pem";
        static constexpr auto kTlsPrivateKeyPem = "secure_tls_private_key_pem";
        static constexpr auto kAccountCredentialHash = "secure_account_credential_hash";
        static constexpr auto kPendingRemoteUnpairs = "secure_pending_remote_unpairs";
    };
    // Loads the preferences from the application's config folder, reads the cached secret
    // values and runs the one-time move of an earlier storage layout. Takes ownership of the
    // database and of the secure store (the application passes SecretServiceStore::connect()'s;
    // tests an in-memory one). Fails when any store fails (for example with no Secret Service),
    // leaving the earlier layout in place for the next start.
    static QCoro::Task<std::unique_ptr<StorageService>> create(
        std::unique_ptr<RuntimeDatabase> database, std::unique_ptr<SecureStore> secureStore,
        const Clock *clock = &Clock::system());
    // The same over a preferences store that others share (the diagnostics service keeps its
    // values in the same file; two separate copies would overwrite each other's keys).
    static QCoro::Task<std::unique_ptr<StorageService>> create(
        std::shared_ptr<PreferencesStore> preferences, std::unique_ptr<RuntimeDatabase> database,
        std::unique_ptr<SecureStore> secureStore, const Clock *clock = &Clock::system());
    ~StorageService() override;
    StorageService(const StorageService &) = delete;
    StorageService &operator=(const StorageService &) = delete;

    // Closes the runtime database; nothing is read or written afterwards.
    QCoro::Task<void> dispose();

    QString preferencesFilePath() const { return _preferences->filePath(); }

    // Called once per value dropped from now on; the values dropped before (while the service
    // was created) are handed to it at once.
    using DroppedValueListener = std::function<void(const DroppedStoredValue &)>;
    void setDroppedValueListener(DroppedValueListener listener);

    // --- Settings ---
    bool readOnboarded() const;
    QCoro::Task<void> saveOnboarded(); // always true
    bool readPaused() const;
    QCoro::Task<void> savePaused(bool paused);
    // Each setting as stored, or its default when never saved; a text as stored (blanks kept)
    // when its trimmed form is not empty.
    SyncSettings readSettings() const;
    QCoro::Task<void> saveSetting(SyncSetting<bool> setting, bool value);
    // Stored trimmed; none or blank removes the key.
    QCoro::Task<void> saveSetting(
        SyncSetting<std::optional<QString>> setting, std::optional<QString> value);

    // --- Account --- Reads give the trimmed value, or none when absent or blank; saves trim and
    // remove the value when given none or blank.
    std::optional<QString> readAccountEmail() const;
    std::optional<QString> readAccountUserId() const;
    std::optional<QString> readAccountCredentialHash() const;
    QCoro::Task<void> saveAccountEmail(std::optional<QString> email);
    QCoro::Task<void> saveAccountUserId(std::optional<QString> userId);
    QCoro::Task<void> saveAccountCredentialHash(std::optional<QString> hash);

    // --- Device identity and TLS material ---
    QCoro::Task<std::optional<DeviceIdentity>> readIdentity() override;
    QCoro::Task<void> saveIdentity(DeviceIdentity identity) override;
    QCoro::Task<void> clearIdentity();
    QCoro::Task<std::optional<QString>> readTlsCertificatePem() override;
    QCoro::Task<std::optional<QString>> readTlsPrivateKeyPem() override;
    std::optional<qint64> readTlsMaterialVersion() const override;
    // The certificate, then the key, then "tls_material_version" (the current layout version).
    QCoro::Task<void> saveTlsMaterials(QString certificatePem, QString privateKeyPem) override;
    QCoro::Task<void> clearTlsMaterials();

    // As stored when not blank; saved trimmed, removed when none or blank.
    std::optional<QString> readAndroidRestoreMarker() const override;
    QCoro::Task<void> saveAndroidRestoreMarker(std::optional<QString> marker) override;

    // --- Paired peers ---
    // Most recently updated first, hosts sanitised (a changed host is written back), each with
    // its token from the secure store ("" when it has none). An empty table is refilled from the
    // token-less preferences mirror first.
    QCoro::Task<QList<PairedPeer>> readPeers();
    // Stores every token, replaces the table and the mirror, then removes the tokens of peers no
    // longer listed.
    QCoro::Task<void> savePeers(QList<PairedPeer> peers);
    // Removes the peer's token, its row and its clipboard deliveries, and rewrites the mirror from
    // the peers left in the table.
    QCoro::Task<void> removePeer(QString deviceId);
    QCoro::Task<void> saveConnectedDeviceIds(QStringList deviceIds);

    QList<PendingRemoteUnpair> readPendingRemoteUnpairs() const;
    // An empty list removes the stored value.
    QCoro::Task<void> savePendingRemoteUnpairs(QList<PendingRemoteUnpair> unpairs);

    // --- Lists in the runtime database ---
    QCoro::Task<QList<HistoryEntry>> readHistory(); // newest first
    QCoro::Task<void> saveHistory(QList<HistoryEntry> entries);
    QCoro::Task<QList<StagedLocalShare>> readTransferDrafts(); // newest first
    QCoro::Task<void> saveTransferDrafts(QList<StagedLocalShare> drafts);
    QCoro::Task<QList<FileTransferRecord>> readTransfers(); // most recently updated first
    QCoro::Task<void> saveTransfers(QList<FileTransferRecord> transfers);

    // The changes of a list of records since it was last written (see JsonRowChanges): with
    // `replaceAll`, `upserted` is the whole list; otherwise the records to write and the ids of
    // the records to delete.
    template <class R>
    struct ListChanges {
        bool replaceAll = false;
        QList<R> upserted;
        QStringList removedIds;

        bool isEmpty() const { return !replaceAll && upserted.isEmpty() && removedIds.isEmpty(); }
    };
    // Writes the changes of the drafts and of the transfers in one transaction; neither table
    // changes when it fails.
    QCoro::Task<void> saveTransferChanges(
        ListChanges<StagedLocalShare> drafts, ListChanges<FileTransferRecord> transfers);

    // Write transactions committed to the runtime database so far (benchmarks).
    qint64 databaseCommitCount() const;

    // --- Clipboard outbox and seen events ---
    QCoro::Task<void> queueClipboardEvent(ClipboardSyncEvent event, QStringList recipientDeviceIds);
    // What one event of this device changes, in one transaction (one commit a copied text): its
    // id remembered as seen until `seenUntilMs`, the history when given, and the event queued
    // for the recipients when there are any, those of `inFlightDeviceIds` (pushed as it is
    // stored) in flight. Nothing changes when it fails.
    QCoro::Task<void> recordPublishedClipboardEvent(ClipboardSyncEvent event, qint64 seenUntilMs,
        QStringList recipientDeviceIds, QStringList inFlightDeviceIds,
        std::optional<QList<HistoryEntry>> history);
    // The same for an event received and applied: its id and the history when given.
    QCoro::Task<void> recordReceivedClipboardEvent(
        QString eventId, qint64 seenUntilMs, std::optional<QList<HistoryEntry>> history);
    // The oldest event still waiting for a recipient, else the event an earlier layout left.
    QCoro::Task<std::optional<ClipboardSyncEvent>> readPendingEvent();
    // Removes an event whose JSON does not decode, with its deliveries, and reports it.
    void dropClipboardEvent(const QString &eventId, const QString &reason);
    QList<PendingClipboardDelivery> readDueClipboardDeliveries(qint64 nowMs);
    // The peers that some delivery not acknowledged yet (in flight included) still waits for.
    QStringList readPeersAwaitingClipboard();
    QCoro::Task<void> markClipboardDeliveryInFlight(
        QString eventId, qint64 nowMs, QString peerDeviceId);
    // Once no event waits for a recipient, the earlier layout's pending event goes too.
    QCoro::Task<void> markClipboardDeliveryAcked(
        QString eventId, qint64 nowMs, QString peerDeviceId);
    QCoro::Task<void> markClipboardDeliveryFailed(qint64 attemptCount, QString eventId,
        QString lastError, qint64 nextAttemptAtMs, qint64 nowMs, QString peerDeviceId);
    // A flush's marks: all its deliveries in flight before they are sent, then how each ended.
    // Held until the next commit (see RuntimeDatabase): a burst's flushes ride on the commits
    // of its texts.
    QCoro::Task<void> markClipboardDeliveriesInFlight(
        QList<ClipboardDeliveryKey> deliveries, qint64 nowMs);
    QCoro::Task<void> recordClipboardDeliveryOutcomes(QList<ClipboardDeliveryOutcome> outcomes);
    // Commits the held marks (when a run of flushes ends).
    QCoro::Task<void> commitClipboardMarks();
    std::optional<qint64> readNextClipboardAttemptAtMs();
    // The earliest next attempt among the deliveries to these peers that are not in flight.
    std::optional<qint64> readNextClipboardAttemptAtMs(const QStringList &peerDeviceIds);
    QCoro::Task<void> rememberEventId(QString eventId, qint64 expiresAtMs);
    QCoro::Task<bool> hasSeenEventId(QString eventId, qint64 nowMs);
    QCoro::Task<void> pruneDedupeEntries(qint64 nowMs);

    // --- Clearing ---
    // Peers with their tokens, the outbox, seen ids, the pending unpairs and the connection
    // state. Identity, TLS material, settings, history, drafts and transfers stay.
    QCoro::Task<void> clearPairingData() override;
    // Every runtime table, every preference and every secret value of the application.
    QCoro::Task<void> clearAllData();

private:
    StorageService(std::shared_ptr<PreferencesStore> preferences,
        std::unique_ptr<SecureStore> secureStore, std::unique_ptr<RuntimeDatabase> database,
        const Clock *clock);

    static QString _securePrefsKey(const QString &name);
    static QString _peerTokenKey(const QString &deviceId);
    static QString _peerMetadataJson(const PairedPeer &peer);

    bool _readFlag(const char *key, bool fallback) const;
    std::optional<QString> _readTrimmedText(const char *key) const;
    std::optional<QString> _readTextIfNotBlank(const char *key) const;
    void _saveTrimmedText(const char *key, const std::optional<QString> &value);

    QCoro::Task<std::optional<QString>> _readSecure(QString key);
    QCoro::Task<void> _writeSecure(QString key, QString value);
    QCoro::Task<void> _removeSecure(QString key);
    QCoro::Task<std::optional<QString>> _readSecurePendingRemoteUnpairs();

    void _dropped(QString place, QString key, QString reason);
    template <class R>
    QList<R> _decodeRows(RuntimeDatabase::JsonList list, const QList<JsonRuntimeRow> &rows);
    template <class R>
    QList<R> _decodeArray(const QString &text, const QString &place, bool *damaged = nullptr);
    QList<PairedPeer> _decodePeerRows(
        const QList<JsonRuntimeRow> &rows, QStringList *droppedIds = nullptr);
    void _removeRowsOfWrongType();
    void _removeMistypedPreferences();

    QCoro::Task<void> _loadSecureCache();
    QCoro::Task<void> _migrateLegacyRuntimeDataIfNeeded();
    enum class PeerSave { regular, legacyMove };
    QCoro::Task<void> _storePeers(QList<PairedPeer> peers, PeerSave mode);
    void _writePeersMirror(const QList<PairedPeer> &peers);
    QList<PairedPeer> _readLegacyPeersFromPrefs(bool *damaged = nullptr);
    QList<HistoryEntry> _readLegacyHistoryFromPrefs();
    std::optional<JsonRowChanges> _historyChanges(const QList<HistoryEntry> &entries);
    // Writes `entries` as the history through `write`, which is given the rows to change.
    void _writeHistory(const std::optional<QList<HistoryEntry>> &entries,
        const std::function<void(const JsonRowChanges &)> &write);
    QList<StagedLocalShare> _readLegacyDraftsFromPrefs();
    QList<FileTransferRecord> _readLegacyTransfersFromPrefs();

    std::shared_ptr<PreferencesStore> _preferences;
    std::unique_ptr<SecureStore> _secureStore;
    std::unique_ptr<RuntimeDatabase> _database;
    const Clock *_clock;
    std::optional<QString> _cachedAccountCredentialHash;
    std::optional<QString> _cachedPendingRemoteUnpairs;
    // The history as the last save wrote it (unknown until the first save, or after a failure).
    std::optional<QList<HistoryEntry>> _savedHistory;
    DroppedValueListener _droppedListener;
    QList<DroppedStoredValue> _droppedBeforeListener;
};

} // namespace paxlume
