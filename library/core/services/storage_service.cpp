/*
 * Keeps the application's persistent state in three places: preferences for settings and identity,
 * a runtime database for lists and the clipboard outbox, and a secure store for tokens, keys and
 * the credential hash. Creation first removes preferences and rows of the wrong type, then loads
 * two secure values into memory for the synchronous readers, then moves data of an earlier layout
 * into the database. Records travel as compact JSON text, and a stored record that fails to decode
 * is generally removed and reported through one listener instead of failing the read. Peers are
 * spread over all three places, so their order of writes matters. History saves compare the new
 * list with the last one written, so that only changed rows go to the database.
 */
#include "core/services/storage_service.h"

#include "core/logging.h"
#include "core/services/network_host_utils.h"

#include <QHash>
#include <QSet>

#include <type_traits>
#include <utility>

namespace paxlume {

namespace {

// runtime_state keys.
const QString kStateConnectedDeviceIds = QStringLiteral("connected_device_ids");
// Holds one event as JSON, put here by the move from the earlier layout. readPendingEvent falls
// back to it once the outbox has nothing to offer.
const QString kStatePendingEvent = QStringLiteral("pending_event");
// Old place of the pending unpairs. It is read only to move the text into the secure store, and
// removed right after.
const QString kStatePendingRemoteUnpairs = QStringLiteral("pending_remote_unpairs");

// The key constants are plain char strings while the stores take QString. Latin-1 decoding maps
// each byte to one character, so a key has to stay within that range.
QString key(const char *name)
{
    return QString::fromLatin1(name);
}

// Text that is no JSON object and an object that does not fit R both reach the caller as an
// exception. Callers catch JsonFormatError and decide there what happens to the stored copy.
template <class R>
R decodeRecord(const QString &text)
{
    return R::fromJson(parseJsonObjectText(text.toUtf8()));
}

QString reasonOf(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

// Gives one JSON array for the whole list, the form that _decodeArray and readPendingRemoteUnpairs
// read back.
template <class R>
QString encodeRecordArray(const QList<R> &records)
{
    return QString::fromUtf8(jsonToCompactText(writeJsonValue(records)));
}

QString encodeRecord(const Json &json)
{
    return QString::fromUtf8(jsonToCompactText(json));
}

// Makes blank and absent the same thing: " a " gives "a", while "   " and an empty text both give
// none.
std::optional<QString> trimmedOrNone(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// The event id becomes the row key and the creation time goes beside the JSON. The fourth field
// stays empty here; only transferRows fills it.
QList<JsonRuntimeRow> historyRows(const QList<HistoryEntry> &entries)
{
    QList<JsonRuntimeRow> rows;
    for (const auto &entry : entries)
        rows.append({entry.eventId, encodeRecord(entry.toJson()), entry.createdAtMs, {}});
    return rows;
}

QList<JsonRuntimeRow> draftRows(const QList<StagedLocalShare> &drafts)
{
    QList<JsonRuntimeRow> rows;
    for (const auto &draft : drafts)
        rows.append({draft.draftId, encodeRecord(draft.toJson()), draft.createdAtMs, {}});
    return rows;
}

// Unlike history and drafts, a transfer row also carries its update time. Both times are taken
// from the record itself, so they agree with the JSON next to them.
QList<JsonRuntimeRow> transferRows(const QList<FileTransferRecord> &transfers)
{
    QList<JsonRuntimeRow> rows;
    for (const auto &transfer : transfers) {
        rows.append({transfer.transferId, encodeRecord(transfer.toJson()), transfer.createdAtMs,
            transfer.updatedAtMs});
    }
    return rows;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Creation and disposal

QCoro::Task<std::unique_ptr<StorageService>> StorageService::create(
    std::unique_ptr<RuntimeDatabase> database, std::unique_ptr<SecureStore> secureStore,
    const Clock *clock)
{
    // Loads the preferences itself and hands everything on to the other overload, which does the
    // actual preparation.
    return create(std::make_shared<PreferencesStore>(PreferencesStore::load()), std::move(database),
        std::move(secureStore), clock);
}

// The service is handed out only after all preparation steps have run. An exception in one of them
// reaches the awaiting caller and destroys the half-prepared service together with the stores it
// owns.
QCoro::Task<std::unique_ptr<StorageService>> StorageService::create(
    std::shared_ptr<PreferencesStore> preferences, std::unique_ptr<RuntimeDatabase> database,
    std::unique_ptr<SecureStore> secureStore, const Clock *clock)
{
    std::unique_ptr<StorageService> service(new StorageService(
        std::move(preferences), std::move(secureStore), std::move(database), clock));
    // Runs before the steps below because they read preferences without catching a type error: the
    // move, for example, starts by reading its flag as a bool.
    service->_removeMistypedPreferences();
    // Has to come before any step that reads rows. Whatever is dropped here is kept back, since no
    // listener can be set before create() returns.
    service->_removeRowsOfWrongType();
    co_await service->_loadSecureCache();
    co_await service->_migrateLegacyRuntimeDataIfNeeded();
    co_return service;
}

// The clock is kept as a bare pointer and used later by saveConnectedDeviceIds, so it must not be
// null and must outlive the service. The preferences are shared; the secure store and the database
// belong to the service alone.
StorageService::StorageService(std::shared_ptr<PreferencesStore> preferences,
    std::unique_ptr<SecureStore> secureStore, std::unique_ptr<RuntimeDatabase> database,
    const Clock *clock)
    : _preferences(std::move(preferences))
    , _secureStore(std::move(secureStore))
    , _database(std::move(database))
    , _clock(clock)
{
}

StorageService::~StorageService() = default;

// Closes the database only. The preferences and the secure store need no closing step here.
QCoro::Task<void> StorageService::dispose()
{
    _database->close();
    co_return;
}

// ---------------------------------------------------------------------------------------------
// Damaged values

void StorageService::setDroppedValueListener(DroppedValueListener listener)
{
    // Drops found during create() happen before a listener can exist, so they are collected and
    // delivered here in the order they occurred. Passing an empty listener switches back to
    // collecting.
    _droppedListener = std::move(listener);
    if (!_droppedListener)
        return;
    // The exchange empties the member before the first call, so a listener that registers again
    // from inside its callback does not get the same values twice.
    for (const DroppedStoredValue &value : std::exchange(_droppedBeforeListener, {}))
        _droppedListener(value);
}

void StorageService::_dropped(QString place, QString key, QString reason)
{
    // The three texts are filled in by one arg() call, so a "%1" inside a stored key or an error
    // text is not taken for a placeholder. The line is logged before the texts are moved away
    // below.
    qCWarning(lcStorage).noquote()
        << QStringLiteral("Paxlume: dropped an unreadable stored value (%1 %2): %3")
               .arg(place, key, reason);
    // Each value goes to exactly one side: straight to the listener, or onto the list that
    // setDroppedValueListener empties later.
    DroppedStoredValue value {std::move(place), std::move(key), std::move(reason)};
    if (_droppedListener)
        _droppedListener(value);
    else
        _droppedBeforeListener.append(std::move(value));
}

// The records of a JSON table in row order; a row whose JSON does not decode is deleted.
template <class R>
QList<R> StorageService::_decodeRows(
    RuntimeDatabase::JsonList list, const QList<JsonRuntimeRow> &rows)
{
    // Walks a list already read from the table, so deleting a row inside the loop does not disturb
    // the walk. Because the row is deleted, the same damage is reported once and not on every
    // read.
    QList<R> records;
    records.reserve(rows.size());
    for (const auto &row : rows) {
        try {
            records.append(decodeRecord<R>(row.data));
        } catch (const JsonFormatError &error) {
            _database->removeJsonRow(list, row.key);
            _dropped(RuntimeDatabase::tableName(list), row.key, reasonOf(error));
        }
    }
    return records;
}

// A JSON array of records, as the preferences of earlier layouts and the secure value of the
// pending unpairs hold them. Elements that do not decode are left out, and a text that is no
// array gives none; `damaged` tells the caller to write the value back without them.
template <class R>
QList<R> StorageService::_decodeArray(const QString &text, const QString &place, bool *damaged)
{
    // `damaged` may be null when the caller has no use for it, and it is only ever set to true, so
    // the caller must start it at false.
    QList<R> records;
    Json array;
    try {
        array = parseJsonText(text.toUtf8());
        // Valid JSON of another shape, such as an object, is thrown into the same handler as
        // unparsable text, so both end as one report and an empty list.
        if (!array.is_array())
            throw JsonTypeError("Expected a JSON array");
    } catch (const JsonFormatError &error) {
        _dropped(place, QString(), reasonOf(error));
        if (damaged)
            *damaged = true;
        return records;
    }
    // Each element has its own try block, so one bad record does not cost the others. The report
    // names the position counted from zero: the third element appears as "#2".
    for (std::size_t index = 0; index < array.size(); ++index) {
        try {
            records.append(R::fromJson(array[index]));
        } catch (const JsonFormatError &error) {
            _dropped(place, QStringLiteral("#%1").arg(index), reasonOf(error));
            if (damaged)
                *damaged = true;
        }
    }
    return records;
}

// The database has already deleted these rows and returns only what they were; this method just
// reports them.
void StorageService::_removeRowsOfWrongType()
{
    for (const RemovedRuntimeRow &row : _database->removeRowsOfWrongType())
        _dropped(row.table, row.key, QStringLiteral("a column holds a value of another type"));
}

// A preference of another type than its key's is removed, so that it reads as absent.
void StorageService::_removeMistypedPreferences()
{
    // Checks two fixed tables with the settings between them. A new preference key belongs in one
    // of these tables with the type its reader uses; without that, a value of another type stays
    // stored and its reader throws.
    enum class Kind { flag, text, integer };
    static constexpr std::pair<const char *, Kind> kKeysBeforeSettings[] = {
        {Keys::kOnboarded, Kind::flag},
        {Keys::kSyncPaused, Kind::flag},
    };
    static constexpr std::pair<const char *, Kind> kKeysAfterSettings[] = {
        {Keys::kDeviceIdentity, Kind::text},
        {Keys::kTlsMaterialVersion, Kind::integer},
        {Keys::kAndroidRestoreMarker, Kind::text},
        {Keys::kAccountEmail, Kind::text},
        {Keys::kAccountUserId, Kind::text},
        {Keys::kPairedPeers, Kind::text},
        {Keys::kConnectedDeviceIds, Kind::text},
        {Keys::kConnectedDeviceIdsUpdatedAtMs, Kind::integer},
        {Keys::kRuntimeDbMigrated, Kind::flag},
        {Keys::kLegacyHistory, Kind::text},
        {Keys::kLegacyDrafts, Kind::text},
        {Keys::kLegacyTransfers, Kind::text},
        {Keys::kPendingEvent, Kind::text},
    };
    // The typed read is itself the test and its result is not needed. An absent key passes; a
    // value of another type throws and is then removed and reported.
    const auto check = [this](const char *name, Kind kind) {
        const QString preference = key(name);
        try {
            switch (kind) {
            case Kind::flag:
                _preferences->readBool(preference);
                break;
            case Kind::text:
                _preferences->readText(preference);
                break;
            case Kind::integer:
                _preferences->readInteger(preference);
                break;
            }
        } catch (const JsonFormatError &error) {
            _preferences->remove(preference);
            _dropped(QStringLiteral("preferences"), preference, reasonOf(error));
        }
    };
    for (const auto &[name, kind] : kKeysBeforeSettings)
        check(name, kind);
    // Settings are listed elsewhere and visited by type: a bool is checked as a flag and every
    // other type as text, matching the two saveSetting overloads.
    sync_settings::forEach([&check]<typename T>(const SyncSetting<T> &setting) {
        check(setting.key, std::is_same_v<T, bool> ? Kind::flag : Kind::text);
    });
    for (const auto &[name, kind] : kKeysAfterSettings)
        check(name, kind);
}

// ---------------------------------------------------------------------------------------------
// Preference helpers

bool StorageService::_readFlag(const char *name, bool fallback) const
{
    // The fallback covers an absent key only; a stored false stays false.
    return _preferences->readBool(key(name)).value_or(fallback);
}

std::optional<QString> StorageService::_readTrimmedText(const char *name) const
{
    return trimmedOrNone(_preferences->readText(key(name)));
}

// Differs from _readTrimmedText in that it returns the text exactly as stored. " a " comes back
// with its spaces, while a text of spaces alone still counts as absent.
std::optional<QString> StorageService::_readTextIfNotBlank(const char *name) const
{
    const auto text = _preferences->readText(key(name));
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    return text;
}

// Saving none or a blank text removes the key, so clearing a value leaves no empty string behind
// and the next read finds it absent.
void StorageService::_saveTrimmedText(const char *name, const std::optional<QString> &value)
{
    if (const auto trimmed = trimmedOrNone(value))
        _preferences->setText(key(name), *trimmed);
    else
        _preferences->remove(key(name));
}

// ---------------------------------------------------------------------------------------------
// Secure values. Earlier versions kept them as preferences under the same key (the pending
// unpairs: as a runtime_state row); such a value is moved into the secure store on first read,
// and the old copy goes only once the secure write has succeeded.

QString StorageService::_securePrefsKey(const QString &name)
{
    // Combined with the token key, device "abc" gets the name "secure_peer_token_abc". The same
    // name is used in the secure store and for an old copy in the preferences, so changing either
    // prefix would orphan the tokens already saved.
    return QStringLiteral("secure_") + name;
}

QString StorageService::_peerTokenKey(const QString &deviceId)
{
    return QStringLiteral("peer_token_") + deviceId;
}

// The secure store wins; the preference is looked at only when the store has no value. The name is
// taken by value because the coroutine still needs it after each suspension, when a caller's
// temporary may be gone.
QCoro::Task<std::optional<QString>> StorageService::_readSecure(QString name)
{
    if (auto value = co_await _secureStore->read(name))
        co_return value;
    const auto legacy = _preferences->readText(name);
    if (!legacy)
        co_return std::nullopt;
    // If this write throws, the line after it does not run and the preference is still there for
    // the next attempt.
    co_await _secureStore->write(name, *legacy);
    _preferences->remove(name);
    co_return legacy;
}

// Also removes an old copy under the same name. Left in place, it could come back through
// _readSecure whenever the secure value is absent.
QCoro::Task<void> StorageService::_writeSecure(QString name, QString value)
{
    co_await _secureStore->write(name, std::move(value));
    _preferences->remove(name);
}

// Both places have to be cleared. If only the secure value went, the next _readSecure would find
// the old preference and write it into the secure store again.
QCoro::Task<void> StorageService::_removeSecure(QString name)
{
    co_await _secureStore->remove(name);
    _preferences->remove(name);
}

// Follows the same steps as _readSecure, except that the old copy is a row in the database and not
// a preference.
QCoro::Task<std::optional<QString>> StorageService::_readSecurePendingRemoteUnpairs()
{
    const QString name = key(SecureKeys::kPendingRemoteUnpairs);
    if (auto value = co_await _secureStore->read(name))
        co_return value;
    const auto legacy = _database->readState(kStatePendingRemoteUnpairs);
    if (!legacy)
        co_return std::nullopt;
    co_await _secureStore->write(name, *legacy);
    _database->removeState(kStatePendingRemoteUnpairs);
    co_return legacy;
}

// Fills the two members that readAccountCredentialHash and readPendingRemoteUnpairs answer from,
// so those can stay synchronous although the secure store has to be awaited.
QCoro::Task<void> StorageService::_loadSecureCache()
{
    _cachedAccountCredentialHash = co_await _readSecure(key(SecureKeys::kAccountCredentialHash));
    _cachedPendingRemoteUnpairs = co_await _readSecurePendingRemoteUnpairs();
    if (!_cachedPendingRemoteUnpairs || _cachedPendingRemoteUnpairs->isEmpty())
        co_return;
    // Decodes the text once as a check. readPendingRemoteUnpairs later decodes the cached text
    // without a handler, so a damaged text must not stay in the cache.
    bool damaged = false;
    const auto unpairs = _decodeArray<PendingRemoteUnpair>(
        *_cachedPendingRemoteUnpairs, key(SecureKeys::kPendingRemoteUnpairs), &damaged);
    // Saving the readable records replaces both the secure value and the cache. If none was
    // readable the list is empty, and the save removes both.
    if (damaged)
        co_await savePendingRemoteUnpairs(unpairs);
}

// ---------------------------------------------------------------------------------------------
// Settings

bool StorageService::readOnboarded() const
{
    return _readFlag(Keys::kOnboarded, false);
}

// A QCoro task starts running when it is called. Savers like this one, which await nothing, have
// done their write by the time the call returns.
QCoro::Task<void> StorageService::saveOnboarded()
{
    _preferences->setBool(key(Keys::kOnboarded), true);
    co_return;
}

bool StorageService::readPaused() const
{
    return _readFlag(Keys::kSyncPaused, false);
}

QCoro::Task<void> StorageService::savePaused(bool paused)
{
    _preferences->setBool(key(Keys::kSyncPaused), paused);
    co_return;
}

SyncSettings StorageService::readSettings() const
{
    // Starts from the defaults of SyncSettings. An absent flag keeps its default, since the
    // member's own value is passed as the fallback; an absent or blank text sets its member to
    // none.
    SyncSettings settings;
    sync_settings::forEach([this, &settings]<typename T>(const SyncSetting<T> &setting) {
        if constexpr (std::is_same_v<T, bool>)
            settings.*setting.member = _readFlag(setting.key, settings.*setting.member);
        else
            settings.*setting.member = _readTextIfNotBlank(setting.key);
    });
    return settings;
}

QCoro::Task<void> StorageService::saveSetting(SyncSetting<bool> setting, bool value)
{
    _preferences->setBool(key(setting.key), value);
    co_return;
}

// A blank value removes the setting, so readSettings reports it as none and not as an empty text.
QCoro::Task<void> StorageService::saveSetting(
    SyncSetting<std::optional<QString>> setting, std::optional<QString> value)
{
    _saveTrimmedText(setting.key, value);
    co_return;
}

// ---------------------------------------------------------------------------------------------
// Account

std::optional<QString> StorageService::readAccountEmail() const
{
    return _readTrimmedText(Keys::kAccountEmail);
}

std::optional<QString> StorageService::readAccountUserId() const
{
    return _readTrimmedText(Keys::kAccountUserId);
}

// Answers from memory, so it depends on create() having filled the cache and on
// saveAccountCredentialHash keeping it current.
std::optional<QString> StorageService::readAccountCredentialHash() const
{
    return trimmedOrNone(_cachedAccountCredentialHash);
}

QCoro::Task<void> StorageService::saveAccountEmail(std::optional<QString> email)
{
    _saveTrimmedText(Keys::kAccountEmail, email);
    co_return;
}

QCoro::Task<void> StorageService::saveAccountUserId(std::optional<QString> userId)
{
    _saveTrimmedText(Keys::kAccountUserId, userId);
    co_return;
}

// The cache changes only after the secure store has accepted the change. If the store throws,
// memory still holds the value from before.
QCoro::Task<void> StorageService::saveAccountCredentialHash(std::optional<QString> hash)
{
    const QString name = key(SecureKeys::kAccountCredentialHash);
    if (const auto trimmed = trimmedOrNone(hash)) {
        co_await _writeSecure(name, *trimmed);
        _cachedAccountCredentialHash = trimmed;
    } else {
        co_await _removeSecure(name);
        _cachedAccountCredentialHash.reset();
    }
}

// ---------------------------------------------------------------------------------------------
// Identity and TLS material

QCoro::Task<std::optional<DeviceIdentity>> StorageService::readIdentity()
{
    // An absent and an empty text both mean that no identity has been saved, and neither is
    // reported as damage.
    const auto text = _preferences->readText(key(Keys::kDeviceIdentity));
    if (!text || text->isEmpty())
        co_return std::nullopt;
    try {
        co_return decodeRecord<DeviceIdentity>(*text);
    } catch (const JsonFormatError &error) {
        // Unreadable, so no peer could be reached with it either: the device starts as new.
        _preferences->remove(key(Keys::kDeviceIdentity));
        _dropped(QStringLiteral("preferences"), key(Keys::kDeviceIdentity), reasonOf(error));
    }
    // Reached only after the handler above has removed a damaged identity. The caller sees the
    // same result as on a device that never had one.
    co_return std::nullopt;
}

QCoro::Task<void> StorageService::saveIdentity(DeviceIdentity identity)
{
    _preferences->setText(key(Keys::kDeviceIdentity), encodeRecord(identity.toJson()));
    co_return;
}

QCoro::Task<void> StorageService::clearIdentity()
{
    _preferences->remove(key(Keys::kDeviceIdentity));
    co_return;
}

QCoro::Task<std::optional<QString>> StorageService::readTlsCertificatePem()
{
    return _readSecure(key(SecureKeys::kTlsCertificatePem));
}

QCoro::Task<std::optional<QString>> StorageService::readTlsPrivateKeyPem()
{
    return _readSecure(key(SecureKeys::kTlsPrivateKeyPem));
}

// Gives none when no version is recorded. The number is the one
// DeviceIdentityService::kTlsMaterialVersion had when the materials were saved.
std::optional<qint64> StorageService::readTlsMaterialVersion() const
{
    return _preferences->readInteger(key(Keys::kTlsMaterialVersion));
}

// Certificate and key are two separate writes and the version follows last. A first save that
// breaks off between them therefore leaves no version recorded.
QCoro::Task<void> StorageService::saveTlsMaterials(QString certificatePem, QString privateKeyPem)
{
    co_await _writeSecure(key(SecureKeys::kTlsCertificatePem), std::move(certificatePem));
    co_await _writeSecure(key(SecureKeys::kTlsPrivateKeyPem), std::move(privateKeyPem));
    _preferences->setInteger(
        key(Keys::kTlsMaterialVersion), DeviceIdentityService::kTlsMaterialVersion);
}

QCoro::Task<void> StorageService::clearTlsMaterials()
{
    co_await _removeSecure(key(SecureKeys::kTlsCertificatePem));
    co_await _removeSecure(key(SecureKeys::kTlsPrivateKeyPem));
    _preferences->remove(key(Keys::kTlsMaterialVersion));
}

// Returns the marker as stored, without trimming; saveAndroidRestoreMarker has already trimmed it
// on the way in.
std::optional<QString> StorageService::readAndroidRestoreMarker() const
{
    return _readTextIfNotBlank(Keys::kAndroidRestoreMarker);
}

QCoro::Task<void> StorageService::saveAndroidRestoreMarker(std::optional<QString> marker)
{
    _saveTrimmedText(Keys::kAndroidRestoreMarker, marker);
    co_return;
}

// ---------------------------------------------------------------------------------------------
// Paired peers: the table and the mirror hold each peer with an empty token; the token is the
// secure value under the peer's token key.

QString StorageService::_peerMetadataJson(const PairedPeer &peer)
{
    // Blanks the token on a copy, so the caller's peer keeps its own. Every peer row is built
    // through this method, which is what keeps tokens out of the table.
    return encodeRecord(peer.copyWith({.token = QString()}).toJson());
}

namespace {

// The encoder is handed in by the member functions, and all of them pass _peerMetadataJson. The
// update time goes into the row's time field.
QList<JsonRuntimeRow> peerRows(
    const QList<PairedPeer> &peers, QString (*metadataJson)(const PairedPeer &))
{
    QList<JsonRuntimeRow> rows;
    for (const auto &peer : peers)
        rows.append({peer.identity.deviceId, metadataJson(peer), peer.updatedAtMs, {}});
    return rows;
}

} // namespace

// Replaces the whole mirror. An empty list is written as "[]" and does not remove the key;
// readPeers then finds no peers in it and refills nothing.
void StorageService::_writePeersMirror(const QList<PairedPeer> &peers)
{
    Json array = Json::array();
    for (const auto &peer : peers)
        array.push_back(peer.copyWith({.token = QString()}).toJson());
    _preferences->setText(key(Keys::kPairedPeers), encodeRecord(array));
}

// One preference key serves two purposes: before the move it holds the earlier layout's list,
// tokens included, and afterwards the mirror without tokens. Both have the same array form, so one
// reader does for both.
QList<PairedPeer> StorageService::_readLegacyPeersFromPrefs(bool *damaged)
{
    const auto text = _preferences->readText(key(Keys::kPairedPeers));
    if (!text || text->isEmpty())
        return {};
    return _decodeArray<PairedPeer>(*text, key(Keys::kPairedPeers), damaged);
}

// Works like _decodeRows but can also collect the ids of deleted rows. readPeers needs them,
// because the token of such a peer lies outside the table and the mirror would still list it.
// removePeer passes no list.
QList<PairedPeer> StorageService::_decodePeerRows(
    const QList<JsonRuntimeRow> &rows, QStringList *droppedIds)
{
    QList<PairedPeer> peers;
    for (const auto &row : rows) {
        try {
            peers.append(decodeRecord<PairedPeer>(row.data));
        } catch (const JsonFormatError &error) {
            _database->removeJsonRow(RuntimeDatabase::JsonList::peers, row.key);
            _dropped(RuntimeDatabase::tableName(RuntimeDatabase::JsonList::peers), row.key,
                reasonOf(error));
            if (droppedIds)
                droppedIds->append(row.key);
        }
    }
    return peers;
}

// More than a read: it can refill the table, repair hosts, move old tokens into the secure store
// and delete damaged rows. _storePeers relies on it to find every peer stored so far.
QCoro::Task<QList<PairedPeer>> StorageService::readPeers()
{
    auto rows = _database->readPeers();
    if (rows.isEmpty()) {
        // The database may have been lost while the preferences survived: refill from the mirror.
        bool mirrorDamaged = false;
        const auto mirrored = _readLegacyPeersFromPrefs(&mirrorDamaged);
        // Written back even when nothing in it was readable, so the same damage is not found and
        // reported again on the next call.
        if (mirrorDamaged)
            _writePeersMirror(mirrored);
        if (!mirrored.isEmpty()) {
            _database->savePeers(peerRows(mirrored, &StorageService::_peerMetadataJson));
            // Reads the rows back after saving, so a refilled table passes through the same
            // decoding and ordering as any other.
            rows = _database->readPeers();
        }
    }

    QList<PairedPeer> peers;
    bool hostChanged = false;
    QStringList droppedIds;
    for (auto peer : _decodePeerRows(rows, &droppedIds)) {
        // Hosts saved earlier may not be in the form sanitizePeerHost gives. The repaired form is
        // used in the result at once and stored after the loop, in a single save for all peers.
        const QString host = sanitizePeerHost(peer.host);
        if (host != peer.host) {
            peer = peer.copyWith({.host = host});
            hostChanged = true;
        }
        const auto token
            = co_await _readSecure(_securePrefsKey(_peerTokenKey(peer.identity.deviceId)));
        // A peer whose token is found nowhere is still returned, with an empty token.
        peers.append(peer.copyWith({.token = token.value_or(QString())}));
    }

    // A changed host touches both the table and the mirror. If rows were only dropped, the table
    // is already right, as _decodePeerRows deleted them, and just the mirror has to follow.
    if (hostChanged) {
        _database->savePeers(peerRows(peers, &StorageService::_peerMetadataJson));
        _writePeersMirror(peers);
    } else if (!droppedIds.isEmpty()) {
        _writePeersMirror(peers);
    }
    // Done after the mirror has been rewritten. The deleted rows leave no other trace of these
    // ids, so this is the point where their tokens can still be found.
    for (const QString &deviceId : std::as_const(droppedIds))
        co_await _removeSecure(_securePrefsKey(_peerTokenKey(deviceId)));
    co_return peers;
}

QCoro::Task<void> StorageService::savePeers(QList<PairedPeer> peers)
{
    return _storePeers(std::move(peers), PeerSave::regular);
}

// The tokens of the new list are written and the table and mirror replaced before the tokens of
// peers no longer listed are removed: a failure part-way never leaves a listed peer without its
// token.
//
// The legacy move differs in three ways, each so that rerunning an interrupted move cannot lose
// a token: it never writes the mirror (the move removes "paired_peers" afterwards, and until
// then that preference is the legacy list itself, with its tokens); it takes the peers stored
// before from the table alone, never refilling the table from that same preference; and a
// legacy peer without a token keeps one that the secure store (or a preference under the token
// key) already holds.
QCoro::Task<void> StorageService::_storePeers(QList<PairedPeer> peers, PeerSave mode)
{
    // Collects the ids to keep while hosts are brought into their stored form. The peers are a
    // by-value copy, so these edits do not reach the caller.
    QSet<QString> newIds;
    for (auto &peer : peers) {
        peer = peer.copyWith({.host = sanitizePeerHost(peer.host)});
        if (mode == PeerSave::legacyMove && peer.token.isEmpty()) {
            const auto token
                = co_await _readSecure(_securePrefsKey(_peerTokenKey(peer.identity.deviceId)));
            peer = peer.copyWith({.token = token.value_or(QString())});
        }
        newIds.insert(peer.identity.deviceId);
    }

    QStringList storedIds;
    if (mode == PeerSave::regular) {
        // Going through readPeers matters when the table was lost: peers known only from the
        // mirror are counted as well, so their tokens are removed if the new list lacks them.
        for (const auto &stored : co_await readPeers())
            storedIds.append(stored.identity.deviceId);
    } else {
        for (const auto &row : _database->readPeers())
            storedIds.append(row.key);
    }

    // Example: A and B are stored and the new list is B and C. The tokens of B and C are written,
    // the table becomes B and C, and only then is the token of A removed.
    for (const auto &peer : peers) {
        // In a regular save an empty token is written as it is and replaces the stored one.
        // Callers should therefore pass peers with their tokens, as readPeers returns them.
        co_await _writeSecure(_securePrefsKey(_peerTokenKey(peer.identity.deviceId)), peer.token);
    }
    _database->savePeers(peerRows(peers, &StorageService::_peerMetadataJson));
    if (mode == PeerSave::regular)
        _writePeersMirror(peers);

    for (const auto &deviceId : std::as_const(storedIds)) {
        if (!newIds.contains(deviceId))
            co_await _removeSecure(_securePrefsKey(_peerTokenKey(deviceId)));
    }
}

// The token goes first: if the secure store throws, the row is untouched and the removal can be
// repeated. Deliveries still queued for the peer go too, since they have no recipient any more.
QCoro::Task<void> StorageService::removePeer(QString deviceId)
{
    co_await _removeSecure(_securePrefsKey(_peerTokenKey(deviceId)));
    _database->removePeer(deviceId);
    _database->removeClipboardDeliveriesForPeer(deviceId);
    // The mirror holds no token, so the peers left are written from their rows as they are; this
    // never refills the table from the mirror, so the last removal leaves an empty array.
    _writePeersMirror(_decodePeerRows(_database->readPeers()));
}

QCoro::Task<void> StorageService::saveConnectedDeviceIds(QStringList deviceIds)
{
    // One JSON text, such as ["a","b"], is written to both the database and the preferences, so
    // the two copies hold the same value. The time of the save is kept only in the preferences.
    const QString text = encodeRecord(writeJsonValue(QList<QString>(deviceIds)));
    _database->saveState(kStateConnectedDeviceIds, text);
    _preferences->setText(key(Keys::kConnectedDeviceIds), text);
    _preferences->setInteger(key(Keys::kConnectedDeviceIdsUpdatedAtMs), _clock->nowMs());
    co_return;
}

// Decodes the cached text on each call, so the caller gets a list of its own. No cached text means
// that nothing is pending.
QList<PendingRemoteUnpair> StorageService::readPendingRemoteUnpairs() const
{
    if (!_cachedPendingRemoteUnpairs || _cachedPendingRemoteUnpairs->isEmpty())
        return {};
    // Checked by create() and written by this class since, so it decodes.
    return readJsonValue<QList<PendingRemoteUnpair>>(
        parseJsonText(_cachedPendingRemoteUnpairs->toUtf8()), SecureKeys::kPendingRemoteUnpairs);
}

QCoro::Task<void> StorageService::savePendingRemoteUnpairs(QList<PendingRemoteUnpair> unpairs)
{
    const QString name = key(SecureKeys::kPendingRemoteUnpairs);
    // An empty list removes the value, so nothing pending is always stored as absent and not as
    // "[]".
    if (unpairs.isEmpty()) {
        co_await _removeSecure(name);
        _cachedPendingRemoteUnpairs.reset();
        co_return;
    }
    const QString text = encodeRecordArray(unpairs);
    co_await _writeSecure(name, text);
    // Set after the awaited write, so a write that throws leaves the cache at the text from
    // before.
    _cachedPendingRemoteUnpairs = text;
}

// ---------------------------------------------------------------------------------------------
// Lists

QCoro::Task<QList<HistoryEntry>> StorageService::readHistory()
{
    co_return _decodeRows<HistoryEntry>(
        RuntimeDatabase::JsonList::history, _database->readHistory());
}

namespace {

// Decides whether a saved row may stay as it is. A field of the stored JSON that were left out
// here could change without its row being rewritten, so a new HistoryEntry field has to be added
// to this comparison.
bool sameHistoryEntry(const HistoryEntry &a, const HistoryEntry &b)
{
    return a.eventId == b.eventId && a.text == b.text && a.sourceDeviceId == b.sourceDeviceId
        && a.sourceLabel == b.sourceLabel && a.createdAtMs == b.createdAtMs
        && a.direction == b.direction;
}

} // namespace

// Each copy puts one entry in front and drops at most one or two, so after the first save only
// those rows are written: rewriting all fifty rows per copy cost more than the rest of a copy's
// handling. That holds when the list is new entries in front of saved ones in their saved order
// (a read then gives the same order as a whole rewrite would); any other list is written whole.
// Both lists are short and the new entries few, so they are walked side by side, without
// building an index per save.
std::optional<JsonRowChanges> StorageService::_historyChanges(const QList<HistoryEntry> &entries)
{
    // None as a result means "write the whole list", which is a different answer from an empty set
    // of changes. Nothing has been saved yet in this run, so the table's content is not known
    // here.
    if (!_savedHistory)
        return std::nullopt;
    // The very list the last save wrote (a copy sharing its data) has nothing to write.
    if (_savedHistory->isSharedWith(entries))
        return JsonRowChanges {};
    const QList<HistoryEntry> &saved = *_savedHistory;
    // Searches from a given position onward. The first use searches the whole saved list; the
    // second starts behind the last match, which is how a changed order is noticed.
    const auto savedPosition = [&saved](const QString &eventId, qsizetype from) {
        for (qsizetype index = from; index < saved.size(); ++index) {
            if (saved.at(index).eventId == eventId)
                return index;
        }
        return qsizetype(-1);
    };
    // Counts the leading entries that were not saved before. With B, C, D saved and A, B, C given,
    // it stops at 1.
    qsizetype firstSaved = 0;
    while (firstSaved < entries.size() && savedPosition(entries.at(firstSaved).eventId, 0) < 0)
        ++firstSaved;
    JsonRowChanges changes;
    for (qsizetype index = 0; index < firstSaved; ++index) {
        const HistoryEntry &entry = entries.at(index);
        // Two new entries with one id would compete for the same row key, so such a list is left
        // to the whole rewrite.
        for (qsizetype earlier = 0; earlier < index; ++earlier) {
            if (entries.at(earlier).eventId == entry.eventId)
                return std::nullopt;
        }
        changes.upserted.append(
            {entry.eventId, encodeRecord(entry.toJson()), entry.createdAtMs, {}});
    }
    // The rest must be saved entries in their saved order; those skipped are gone.
    qsizetype next = 0;
    // In the example, B matches position 0 and C position 1, and `next` ends at 2. If instead A,
    // B, C are saved and A, C given, C matches position 2 and B is recorded as removed on the way.
    for (qsizetype index = firstSaved; index < entries.size(); ++index) {
        // Three cases end in a whole rewrite: a new entry behind a saved one, an entry out of
        // order, and an entry whose content changed. With A, B saved and B, A given, B matches
        // position 1, and the search for A then starts at 2 and fails.
        const qsizetype position = savedPosition(entries.at(index).eventId, next);
        if (position < 0 || !sameHistoryEntry(saved.at(position), entries.at(index)))
            return std::nullopt;
        for (; next < position; ++next)
            changes.removedKeys.append(saved.at(next).eventId);
        next = position + 1;
    }
    // Saved entries behind the last match are gone from the new list: D in the example, or all of
    // them if every given entry is new.
    for (; next < saved.size(); ++next)
        changes.removedKeys.append(saved.at(next).eventId);
    return changes;
}

void StorageService::_writeHistory(const std::optional<QList<HistoryEntry>> &entries,
    const std::function<void(const JsonRowChanges &)> &write)
{
    // Without a list the history stays as it is, but `write` must still run because it may carry
    // other data, such as the event of recordPublishedClipboardEvent. Each path calls it exactly
    // once.
    if (!entries) {
        write({});
        return;
    }
    std::optional<JsonRowChanges> changes = _historyChanges(*entries);
    if (!changes) {
        changes.emplace();
        changes->replaceAll = true;
        changes->upserted = historyRows(*entries);
    }
    // Forgotten before the write, so that if it throws the next save does not compare against a
    // list the table may not hold and writes everything instead.
    _savedHistory.reset();
    write(*changes);
    // The stored copy shares its data with the caller's list until one of them changes. Saving the
    // same list again is then recognised without comparing entries.
    _savedHistory = *entries;
}

QCoro::Task<void> StorageService::saveHistory(QList<HistoryEntry> entries)
{
    _writeHistory(
        entries, [this](const JsonRowChanges &changes) { _database->saveHistoryChanges(changes); });
    co_return;
}

QCoro::Task<QList<StagedLocalShare>> StorageService::readTransferDrafts()
{
    co_return _decodeRows<StagedLocalShare>(
        RuntimeDatabase::JsonList::drafts, _database->readDrafts());
}

QCoro::Task<void> StorageService::saveTransferDrafts(QList<StagedLocalShare> drafts)
{
    _database->saveDrafts(draftRows(drafts));
    co_return;
}

QCoro::Task<QList<FileTransferRecord>> StorageService::readTransfers()
{
    co_return _decodeRows<FileTransferRecord>(
        RuntimeDatabase::JsonList::transfers, _database->readTransfers());
}

QCoro::Task<void> StorageService::saveTransfers(QList<FileTransferRecord> transfers)
{
    _database->saveTransfers(transferRows(transfers));
    co_return;
}

// Both sets of changes reach the database in one call. The rows are built from the upserted
// records, while the removed ids are moved out, which is fine because the parameters are this
// method's own.
QCoro::Task<void> StorageService::saveTransferChanges(
    ListChanges<StagedLocalShare> drafts, ListChanges<FileTransferRecord> transfers)
{
    const JsonRowChanges draftChanges {
        drafts.replaceAll, draftRows(drafts.upserted), std::move(drafts.removedIds)};
    const JsonRowChanges transferChanges {
        transfers.replaceAll, transferRows(transfers.upserted), std::move(transfers.removedIds)};
    _database->saveTransferChanges(draftChanges, transferChanges);
    co_return;
}

// ---------------------------------------------------------------------------------------------
// Clipboard outbox and seen events

qint64 StorageService::databaseCommitCount() const
{
    return _database->commitCount();
}

QCoro::Task<void> StorageService::queueClipboardEvent(
    ClipboardSyncEvent event, QStringList recipientDeviceIds)
{
    _database->queueClipboardEvent(
        {event.eventId, encodeRecord(event.toJson()), event.createdAtMs, {}}, recipientDeviceIds);
    co_return;
}

// The seen mark, the history changes, the queued event and its deliveries go to the database in a
// single call. inFlightDeviceIds names the recipients whose delivery is already under way.
QCoro::Task<void> StorageService::recordPublishedClipboardEvent(ClipboardSyncEvent event,
    qint64 seenUntilMs, QStringList recipientDeviceIds, QStringList inFlightDeviceIds,
    std::optional<QList<HistoryEntry>> history)
{
    const JsonRuntimeRow queued {
        event.eventId, encodeRecord(event.toJson()), event.createdAtMs, {}};
    // The lambda may capture by reference because _writeHistory calls it before returning and does
    // not keep it.
    _writeHistory(history, [&](const JsonRowChanges &changes) {
        _database->recordClipboardEvent(
            event.eventId, seenUntilMs, changes, queued, recipientDeviceIds, inFlightDeviceIds);
    });
    co_return;
}

// The counterpart for events from a peer: it records the event as seen and updates the history,
// but passes no row to queue and no recipients.
QCoro::Task<void> StorageService::recordReceivedClipboardEvent(
    QString eventId, qint64 seenUntilMs, std::optional<QList<HistoryEntry>> history)
{
    _writeHistory(history, [&](const JsonRowChanges &changes) {
        _database->recordClipboardEvent(eventId, seenUntilMs, changes, std::nullopt, {});
    });
    co_return;
}

// An event that does not decode could never be sent: it leaves the outbox with its deliveries.
QCoro::Task<std::optional<ClipboardSyncEvent>> StorageService::readPendingEvent()
{
    // Ends at the first event that decodes or when the outbox has none left. It moves forward only
    // because dropClipboardEvent deletes the bad event; without that, the same one would come back
    // each time.
    while (const auto oldest = _database->readOldestPendingClipboardEvent()) {
        try {
            co_return decodeRecord<ClipboardSyncEvent>(oldest->data);
        } catch (const JsonFormatError &error) {
            dropClipboardEvent(oldest->key, reasonOf(error));
        }
    }
    // Reached only when the outbox offers nothing. A readable event stays stored after being
    // returned; markClipboardDeliveryAcked removes it later.
    const auto legacy = _database->readState(kStatePendingEvent);
    if (!legacy || legacy->isEmpty())
        co_return std::nullopt;
    try {
        co_return decodeRecord<ClipboardSyncEvent>(*legacy);
    } catch (const JsonFormatError &error) {
        _database->removeState(kStatePendingEvent);
        _dropped(QStringLiteral("runtime_state"), kStatePendingEvent, reasonOf(error));
    }
    co_return std::nullopt;
}

// Reports a drop only if this call was the one that removed the event, so repeated calls for one
// id lead to a single report.
void StorageService::dropClipboardEvent(const QString &eventId, const QString &reason)
{
    // Several deliveries of one event may find it undecodable in the same flush.
    if (_database->removeClipboardEvent(eventId))
        _dropped(QStringLiteral("clipboard_outbox_events"), eventId, reason);
}

QList<PendingClipboardDelivery> StorageService::readDueClipboardDeliveries(qint64 nowMs)
{
    return _database->readDueClipboardDeliveries(nowMs);
}

QStringList StorageService::readPeersAwaitingClipboard()
{
    return _database->readPeersAwaitingClipboard();
}

QCoro::Task<void> StorageService::markClipboardDeliveryInFlight(
    QString eventId, qint64 nowMs, QString peerDeviceId)
{
    _database->markClipboardDeliveryInFlight(eventId, nowMs, peerDeviceId);
    co_return;
}

QCoro::Task<void> StorageService::markClipboardDeliveryAcked(
    QString eventId, qint64 nowMs, QString peerDeviceId)
{
    _database->markClipboardDeliveryAcked(eventId, nowMs, peerDeviceId);
    // With the outbox empty, the single event of the earlier layout is removed as well. Otherwise
    // readPendingEvent would go on returning it.
    if (!_database->readOldestPendingClipboardEvent())
        _database->removeState(kStatePendingEvent);
    co_return;
}

QCoro::Task<void> StorageService::markClipboardDeliveryFailed(qint64 attemptCount, QString eventId,
    QString lastError, qint64 nextAttemptAtMs, qint64 nowMs, QString peerDeviceId)
{
    _database->markClipboardDeliveryFailed(
        attemptCount, eventId, lastError, nextAttemptAtMs, nowMs, peerDeviceId);
    co_return;
}

QCoro::Task<void> StorageService::markClipboardDeliveriesInFlight(
    QList<ClipboardDeliveryKey> deliveries, qint64 nowMs)
{
    _database->markClipboardDeliveriesInFlight(deliveries, nowMs);
    co_return;
}

QCoro::Task<void> StorageService::recordClipboardDeliveryOutcomes(
    QList<ClipboardDeliveryOutcome> outcomes)
{
    _database->recordClipboardDeliveryOutcomes(outcomes);
    co_return;
}

QCoro::Task<void> StorageService::commitClipboardMarks()
{
    _database->commitHeldWrites();
    co_return;
}

std::optional<qint64> StorageService::readNextClipboardAttemptAtMs()
{
    return _database->readNextClipboardAttemptAtMs();
}

std::optional<qint64> StorageService::readNextClipboardAttemptAtMs(const QStringList &peerDeviceIds)
{
    return _database->readNextClipboardAttemptAtMs(peerDeviceIds);
}

QCoro::Task<void> StorageService::rememberEventId(QString eventId, qint64 expiresAtMs)
{
    // The database takes the expiry first and the id second, the reverse of this method's own
    // order.
    _database->rememberDedupeEntry(expiresAtMs, eventId);
    co_return;
}

QCoro::Task<bool> StorageService::hasSeenEventId(QString eventId, qint64 nowMs)
{
    co_return _database->hasDedupeEntry(eventId, nowMs);
}

QCoro::Task<void> StorageService::pruneDedupeEntries(qint64 nowMs)
{
    _database->pruneDedupeEntries(nowMs);
    co_return;
}

// ---------------------------------------------------------------------------------------------
// Clearing

QCoro::Task<void> StorageService::clearPairingData()
{
    // The peers have to be read before the tables are cleared, because their ids are needed to
    // build the names of the tokens.
    const auto peers = co_await readPeers();
    _database->clearPairingData();
    for (const auto &peer : peers)
        co_await _removeSecure(_securePrefsKey(_peerTokenKey(peer.identity.deviceId)));
    co_await _removeSecure(key(SecureKeys::kPendingRemoteUnpairs));
    _cachedPendingRemoteUnpairs.reset();
    // The mirror goes last. If removing a token throws, the mirror still lists the peers, so a
    // second call finds their ids again. It does have to go, though, as readPeers would otherwise
    // refill the table from it.
    _preferences->remove(
        {key(Keys::kPairedPeers), key(Keys::kConnectedDeviceIds), key(Keys::kPendingEvent)});
}

QCoro::Task<void> StorageService::clearAllData()
{
    // The table is about to be emptied, so the next save must write the whole list. Compared with
    // the old one, entries considered already saved would be skipped.
    _savedHistory.reset();
    _database->clearRuntimeData();
    // This also clears the flag that marks the move as done, so the next start runs the move
    // again. Peers saved in the meantime are then read from their mirror, and the legacy mode of
    // _storePeers takes their tokens from the secure store.
    _preferences->clear();
    co_await _secureStore->removeAll();
    _cachedAccountCredentialHash.reset();
    _cachedPendingRemoteUnpairs.reset();
}

// ---------------------------------------------------------------------------------------------
// The one-time move of an earlier layout, which kept the lists as preferences. Every step
// replaces whole tables or single keys, so a move that failed part-way runs again in full at
// the next start with the same result; only its last step marks it done.

QList<HistoryEntry> StorageService::_readLegacyHistoryFromPrefs()
{
    // Damage is reported but not written back: the move removes this preference at its end, so the
    // caller asks for no `damaged` flag.
    const auto text = _preferences->readText(key(Keys::kLegacyHistory));
    if (!text || text->isEmpty())
        return {};
    return _decodeArray<HistoryEntry>(*text, key(Keys::kLegacyHistory));
}

QList<StagedLocalShare> StorageService::_readLegacyDraftsFromPrefs()
{
    const auto text = _preferences->readText(key(Keys::kLegacyDrafts));
    if (!text || text->isEmpty())
        return {};
    return _decodeArray<StagedLocalShare>(*text, key(Keys::kLegacyDrafts));
}

QList<FileTransferRecord> StorageService::_readLegacyTransfersFromPrefs()
{
    const auto text = _preferences->readText(key(Keys::kLegacyTransfers));
    if (!text || text->isEmpty())
        return {};
    return _decodeArray<FileTransferRecord>(*text, key(Keys::kLegacyTransfers));
}

QCoro::Task<void> StorageService::_migrateLegacyRuntimeDataIfNeeded()
{
    // The flag is set by the last step below, so a normal start leaves here without touching any
    // list.
    if (_readFlag(Keys::kRuntimeDbMigrated, false))
        co_return;

    // Empty lists are skipped here and below, so a missing or unreadable preference does not
    // replace rows already in the table with nothing.
    if (auto peers = _readLegacyPeersFromPrefs(); !peers.isEmpty())
        co_await _storePeers(std::move(peers), PeerSave::legacyMove);
    // Goes straight to the database and not through _writeHistory. _savedHistory is still unset
    // during create(), so the first regular save writes the whole list anyway.
    if (const auto history = _readLegacyHistoryFromPrefs(); !history.isEmpty())
        _database->saveHistory(historyRows(history));
    if (const auto drafts = _readLegacyDraftsFromPrefs(); !drafts.isEmpty())
        _database->saveDrafts(draftRows(drafts));
    if (const auto transfers = _readLegacyTransfersFromPrefs(); !transfers.isEmpty())
        _database->saveTransfers(transferRows(transfers));

    // These two are copied as text without being decoded. A pending event that does not decode is
    // dealt with later, when readPendingEvent comes across it.
    for (const auto &[preference, state] : {std::pair {Keys::kPendingEvent, kStatePendingEvent},
             std::pair {Keys::kConnectedDeviceIds, kStateConnectedDeviceIds}}) {
        const auto text = _preferences->readText(key(preference));
        if (text && !text->isEmpty())
            _database->saveState(state, *text);
    }

    // Runs only after everything above has been stored. If the program stops between this line and
    // the next, the following start finds nothing to move and just sets the flag.
    _preferences->remove(
        {key(Keys::kPairedPeers), key(Keys::kLegacyHistory), key(Keys::kPendingEvent),
            key(Keys::kLegacyDrafts), key(Keys::kLegacyTransfers), key(Keys::kConnectedDeviceIds)});
    _preferences->setBool(key(Keys::kRuntimeDbMigrated), true);
}

} // namespace paxlume
