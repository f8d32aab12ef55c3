/*
 * Keeps the latest settings snapshot as a state and as rows of paired peers, and passes commands
 * on to the repository, the use cases and the host's login item. The snapshot read in the
 * constructor and those the subscription brings later both go through _publish, which replaces the
 * state, refills the rows and then emits stateChanged. No command writes the held state itself, so
 * a finished command shows up here with a later snapshot. dispose cancels that subscription.
 */
#include "features/settings/presentation/settings_notifier.h"

#include "core/presentation/providers/app_providers.h"
#include "core/services/platform_profile.h"
#include "features/settings/presentation/settings_texts.h"

#include <algorithm>
#include <type_traits>

namespace paxlume {

namespace {

// Builds one row of the peer model. The keys here and the names handed to _pairedPeers in the
// constructor have to stay the same set, with "deviceId" identifying the row.
QVariantMap peerRow(const PairedPeer &peer)
{
    return {
        {QStringLiteral("deviceId"), peer.identity.deviceId},
        {QStringLiteral("displayName"), peer.identity.displayName},
        {QStringLiteral("platform"), peer.identity.platform},
        {QStringLiteral("host"), peer.host},
        {QStringLiteral("port"), peer.port},
        {QStringLiteral("line"), pairedDeviceLine(peer)},
        {QStringLiteral("isDesktop"),
            PlatformProfile::isDesktopPlatformLabel(peer.identity.platform)},
    };
}

} // namespace

SettingsState SettingsState::fromSnapshot(const SettingsSnapshot &snapshot)
{
    SettingsState state;
    state.identity = snapshot.identity;
    state.paused = snapshot.paused;
    state.settings = snapshot.settings;
    state.peers = snapshot.peers;
    return state;
}

// False when there are no peers, as any_of is on an empty range.
bool SettingsState::hasPairedDesktop() const
{
    return std::any_of(peers.cbegin(), peers.cend(), [](const PairedPeer &peer) {
        return PlatformProfile::isDesktopPlatformLabel(peer.identity.platform);
    });
}

QString pairedDeviceLine(const PairedPeer &peer)
{
    // One pass: a value that itself holds "%1" is never filled again.
    return QStringLiteral("%1 \u00B7 %2:%3")
        .arg(peer.identity.platform, peer.host, QString::number(peer.port));
}

SettingsNotifier::SettingsNotifier(Dependencies dependencies, QObject *parent)
    : QObject(parent)
    , _deps(std::move(dependencies))
    , _pairedPeers(
          {"deviceId", "displayName", "platform", "host", "port", "line", "isDesktop"}, "deviceId")
{
    // Published before listening, so the getters and the rows are filled by the time the
    // constructor returns, without waiting for a change.
    _publish(SettingsState::fromSnapshot(_deps.repository->currentSettings()));
    _listener = _deps.repository->watchSettings().listen([this](const SettingsSnapshot &snapshot) {
        _publish(SettingsState::fromSnapshot(snapshot));
    });
}

SettingsNotifier::~SettingsNotifier() = default;

void SettingsNotifier::dispose()
{
    _listener.cancel();
}

// Walks the settings table and keeps the bool ones, reading each through its member pointer. A
// setting of another type, such as the optional text of the incoming folder, is skipped at compile
// time and gets no entry.
QVariantMap SettingsNotifier::flags() const
{
    QVariantMap flags;
    sync_settings::forEach([this, &flags]<typename T>(const SyncSetting<T> &setting) {
        if constexpr (std::is_same_v<T, bool>)
            flags.insert(QString::fromLatin1(setting.key), _state.settings.*setting.member);
    });
    return flags;
}

// The signal comes last: a handler of stateChanged that reads both the state and the rows finds
// them from the same snapshot.
void SettingsNotifier::_publish(SettingsState state)
{
    _state = std::move(state);
    QList<QVariantMap> rows;
    rows.reserve(_state.peers.size());
    for (const auto &peer : _state.peers)
        rows.append(peerRow(peer));
    _pairedPeers.setRows(rows);
    Q_EMIT stateChanged();
}

// The two shared pointers are copied into the coroutine first, so nothing after the await reads
// this object, which may be gone by then. None does not prove acceptance: a refusal with a missing
// or blank last error gives none too. Other error text is returned untrimmed.
QCoro::Task<std::optional<QString>> SettingsNotifier::updatePause(bool paused)
{
    const std::shared_ptr<SetPaused> setPaused = _deps.setPaused;
    const std::shared_ptr<SettingsRepository> repository = _deps.repository;
    const bool accepted = co_await setPaused->call(paused);
    if (accepted)
        co_return std::nullopt;
    const auto lastError = repository->currentSettings().lastError;
    if (!lastError || lastError->trimmed().isEmpty())
        co_return std::nullopt;
    co_return *lastError;
}

QCoro::Task<std::optional<QString>> SettingsNotifier::updateStartAtLogin(bool enabled)
{
    const auto configure = _deps.configureLaunchAtStartup;
    const std::shared_ptr<SetStartAtLogin> setStartAtLogin = _deps.setStartAtLogin;
    bool accepted = false;
    // An empty function would throw when called, so it is tested first and counts as a refusal.
    // The local copy keeps the callable alive while its task is awaited.
    if (configure) {
        const bool configured = co_await configure(enabled);
        accepted = configured;
    }
    if (!accepted)
        co_return QString::fromUtf8(settings_texts::kStartAtLoginFailed);
    co_await setStartAtLogin->call(enabled);
    co_return std::nullopt;
}

// A plain function that hands back the repository's task: awaiting it does not need this notifier.
// The next three commands work the same way.
QCoro::Task<void> SettingsNotifier::renameLocalDevice(QString name)
{
    return _deps.repository->renameLocalDevice(std::move(name));
}

QCoro::Task<void> SettingsNotifier::unpair(QString deviceId)
{
    return _deps.unpairPeer->call(std::move(deviceId));
}

QCoro::Task<void> SettingsNotifier::clearHistory()
{
    return _deps.repository->clearHistory();
}

QCoro::Task<void> SettingsNotifier::debugClearAllData()
{
    return _deps.repository->debugClearAllData();
}

SettingsNotifier &settingsNotifierProvider(AppProviders &providers)
{
    return providers.notifier<SettingsNotifier>([](AppProviders &scope) {
        SettingsNotifier::Dependencies dependencies;
        dependencies.repository = scope.settingsRepository();
        dependencies.setPaused = scope.setPaused();
        dependencies.setStartAtLogin = scope.setStartAtLogin();
        dependencies.unpairPeer = scope.unpairPeer();
        dependencies.configureLaunchAtStartup = scope.launchAtStartup();
        return std::make_unique<SettingsNotifier>(std::move(dependencies));
    });
}

} // namespace paxlume
