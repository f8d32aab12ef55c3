/*
 * Turns what the user does on the settings page into commands on the settings, the account and the
 * navigation. The controller's invokables fetch SettingsPageActions through _actions(), which
 * builds it on demand from given dependencies or from the current state holders, and pass the
 * resulting task to start or startReporting. Changing a holder or a navigator drops the cached
 * actions, so the next command is built on the new one. Flows that wait for a dialog or a save
 * carry an alive token and test it before touching the controller again.
 */
#include "features/settings/presentation/settings_page_controller.h"

#include "features/settings/presentation/settings_texts.h"

#include "core/presentation/navigation/root_navigator.h"
#include "core/presentation/navigation/screen_navigator.h"
#include "core/presentation/strings/app_strings.h"
#include "core/presentation/widgets/app_notification.h"
#include "core/services/sync_engine_platform.h"
#include "features/auth/presentation/account_notifier.h"
#include "features/settings/presentation/settings_notifier.h"

#include <QDir>
#include <QQmlEngine>

#include <stdexcept>

namespace paxlume {

namespace texts = settings_texts;

namespace {

// The folder the engine puts below the download folder when the user chose none.
const QString kIncomingSubfolder = QStringLiteral("Paxlume");

// A task that is already complete, for the dependencies below that must return something to await
// even when there is no navigator.
QCoro::Task<void> nothingToDo()
{
    co_return;
}

} // namespace

// With downloads "/home/u/Downloads/" and home "/home/u", cleaning drops the trailing slash, the
// subfolder gives "/home/u/Downloads/Paxlume", and the result is "~/Downloads/Paxlume". A blank
// download folder gives the fallback text instead.
QString defaultIncomingFolderText(const QString &downloads, const QString &home)
{
    const QString folder = QDir::cleanPath(downloads.trimmed());
    if (folder.isEmpty())
        return QString::fromUtf8(texts::kFallbackDefaultFolder);
    const QString path = folder + QLatin1Char('/') + kIncomingSubfolder;
    const QString homeFolder = QDir::cleanPath(home);
    // Without this test an empty home would match every path that starts with "/":
    // "/srv/in/Paxlume" would become "~/srv/in/Paxlume".
    if (homeFolder.isEmpty() || homeFolder == QStringLiteral("/"))
        return path;
    // The slash is part of the match, so home "/home/u" does not shorten
    // "/home/u2/Downloads/Paxlume".
    if (path.startsWith(homeFolder + QLatin1Char('/')))
        return QLatin1Char('~') + path.mid(homeFolder.size());
    return path;
}

QString defaultIncomingFolderText()
{
    return defaultIncomingFolderText(SyncEngineFolders::standard().downloads, QDir::homePath());
}

SettingsPageActions::SettingsPageActions(SettingsPageDependencies dependencies)
    : _deps(std::move(dependencies))
{
}

// The trimmed text is compared with the opening name as it stands, case included: opened with
// "Desk", the text " Desk " is refused and "desk" is valid.
bool SettingsPageActions::isValidDeviceName(const QString &text, const QString &openedWith)
{
    const QString trimmed = text.trimmed();
    return !trimmed.isEmpty() && trimmed != openedWith;
}

bool SettingsPageActions::hasChosenFolder(const std::optional<QString> &chosen)
{
    return chosen && !chosen->trimmed().isEmpty();
}

// Blank counts as not chosen, but a chosen path is shown exactly as stored, without trimming.
QString SettingsPageActions::incomingFolderText(
    const std::optional<QString> &chosen, const QString &defaultFolderText)
{
    return hasChosenFolder(chosen) ? *chosen : defaultFolderText;
}

// A running sign-out is tested first, so a second press neither signs out again nor opens the link
// page. If signing out or the refresh throws, the steps after it are skipped and the failure
// leaves through the task.
QCoro::Task<void> SettingsPageActions::runAccountAction()
{
    if (_deps.isSigningOut())
        co_return;
    if (!_deps.isSignedIn()) {
        co_await _deps.pushSignInPage(std::nullopt, QString());
        co_return;
    }
    // Discovery is refreshed even when the page has gone meanwhile; only the toast needs it.
    const auto alive = _alive.token();
    // Copied out of _deps because these actions may be destroyed while the sign-out is awaited, by
    // the page closing or by a holder being replaced.
    const auto refreshDiscovery = _deps.refreshDiscovery;
    const auto showSuccess = _deps.showSuccess;
    co_await _deps.signOut();
    co_await refreshDiscovery();
    if (alive)
        showSuccess(QString::fromUtf8(texts::kDesktopUnlinked));
}

QCoro::Task<std::optional<QString>> SettingsPageActions::updatePause(bool paused)
{
    return _deps.updatePause(paused);
}

QCoro::Task<std::optional<QString>> SettingsPageActions::updateStartAtLogin(bool enabled)
{
    return _deps.updateStartAtLogin(enabled);
}

// An unknown key throws inside the coroutine, so the failure arrives through the task and not at
// the call. The key is taken by value to outlive the caller's string.
QCoro::Task<void> SettingsPageActions::setFlag(QString key, bool value)
{
    const std::optional<SyncSetting<bool>> setting = sync_settings::flagOf(key);
    if (!setting)
        throw std::invalid_argument("No switch is stored under this key.");
    co_await _deps.setFlag(*setting, value);
}

// Blank is judged on the trimmed path, yet the path is stored as given. Going back to the default
// folder needs useDefaultIncomingFolder, which stores no value at all.
QCoro::Task<void> SettingsPageActions::chooseIncomingFolder(QString path)
{
    if (path.trimmed().isEmpty())
        co_return;
    co_await _deps.setText(sync_settings::kIncomingDownloadDirectory, std::move(path));
}

QCoro::Task<void> SettingsPageActions::useDefaultIncomingFolder()
{
    co_await _deps.setText(sync_settings::kIncomingDownloadDirectory, std::nullopt);
}

QCoro::Task<void> SettingsPageActions::saveDeviceName(QString text)
{
    co_await _deps.renameLocalDevice(std::move(text));
}

QCoro::Task<void> SettingsPageActions::clearLocalData(bool confirmed)
{
    if (!confirmed)
        co_return;
    // Clearing resets the installation to onboarding, which takes the page away: the toast is
    // shown all the same.
    const auto showSuccess = _deps.showSuccess;
    // A failed clear throws here, so the success toast does not appear.
    co_await _deps.debugClearAllData();
    showSuccess(QString::fromUtf8(texts::kDataCleared));
}

// --- SettingsPageController ---

SettingsPageController::SettingsPageController(QObject *parent)
    : PageController(parent)
    , _defaultFolderText(defaultIncomingFolderText())
{
}

SettingsPageController::~SettingsPageController() = default;

// The old holder is disconnected before it is replaced, or its changes would go on triggering this
// page. The cached actions are dropped because their default dependencies hold a pointer to the
// old holder. The second signal makes bindings on the folder text and the chosen-folder flag read
// the new holder.
void SettingsPageController::setSettings(SettingsNotifier *settings)
{
    if (_settings == settings)
        return;
    if (_settings)
        disconnect(_settings, nullptr, this, nullptr);
    _settings = settings;
    if (_settings)
        connect(_settings, &SettingsNotifier::stateChanged, this,
            &SettingsPageController::settingsStateChanged);
    _pageActions.reset();
    Q_EMIT settingsChanged();
    Q_EMIT settingsStateChanged();
}

void SettingsPageController::setAccount(AccountNotifier *account)
{
    if (_account == account)
        return;
    if (_account)
        disconnect(_account, nullptr, this, nullptr);
    _account = account;
    if (_account)
        connect(_account, &AccountNotifier::stateChanged, this,
            &SettingsPageController::accountStateChanged);
    // Dropping the actions also ends their alive tokens: a sign-out in progress still refreshes
    // discovery but shows no toast.
    _pageActions.reset();
    Q_EMIT accountChanged();
    Q_EMIT accountStateChanged();
}

// No signal of this holder is followed, since it serves just to refresh discovery. The actions are
// dropped all the same, because they captured the previous pointer.
void SettingsPageController::setPairing(PairingNotifier *pairing)
{
    if (_pairing == pairing)
        return;
    _pairing = pairing;
    _pageActions.reset();
    Q_EMIT pairingChanged();
}

// Given dependencies take precedence in _actions() from the next command on, and they stay in
// force when a holder or navigator is set later.
void SettingsPageController::setDependencies(SettingsPageDependencies dependencies)
{
    _givenDependencies = std::move(dependencies);
    _pageActions.reset();
}

// folderText is announced by settingsStateChanged, so that signal is used although the settings
// themselves did not change.
void SettingsPageController::setDefaultFolderText(QString text)
{
    _defaultFolderText = std::move(text);
    Q_EMIT settingsStateChanged();
}

void SettingsPageController::setShowDeveloperOptions(bool show)
{
    if (_showDeveloperOptions == show)
        return;
    _showDeveloperOptions = show;
    Q_EMIT showDeveloperOptionsChanged();
}

// Other account actions, no action and a missing account all give false.
bool SettingsPageController::accountWorking() const
{
    if (!_account)
        return false;
    const std::optional<AccountAction> action = _account->state().activeAction;
    return action
        && (*action == AccountAction::signOut || *action == AccountAction::signIn
            || *action == AccountAction::createAccount);
}

QString SettingsPageController::folderText() const
{
    return SettingsPageActions::incomingFolderText(
        _settings ? _settings->state().settings.incomingDownloadDirectory : std::nullopt,
        _defaultFolderText);
}

bool SettingsPageController::hasChosenFolder() const
{
    return _settings
        && SettingsPageActions::hasChosenFolder(
            _settings->state().settings.incomingDownloadDirectory);
}

SettingsPageDependencies SettingsPageController::_defaultDependencies()
{
    // The state holders live as long as the provider scope, the page's controller shorter: the
    // commands hold guarded pointers and fail plainly when a holder has gone.
    SettingsPageDependencies deps;
    const QPointer<SettingsNotifier> settings = _settings;
    const QPointer<AccountNotifier> account = _account;
    const auto needSettings = [settings]() -> SettingsNotifier & {
        if (!settings)
            throw std::logic_error("The settings are not available.");
        return *settings;
    };
    deps.updatePause = [needSettings](bool paused) { return needSettings().updatePause(paused); };
    deps.updateStartAtLogin
        = [needSettings](bool enabled) { return needSettings().updateStartAtLogin(enabled); };
    deps.setFlag = [needSettings](SyncSetting<bool> setting, bool value) {
        return needSettings().setSetting(setting, value);
    };
    deps.setText = [needSettings](
                       SyncSetting<std::optional<QString>> setting, std::optional<QString> value) {
        return needSettings().setSetting(setting, std::move(value));
    };
    deps.renameLocalDevice = [needSettings](QString name) {
        return needSettings().renameLocalDevice(std::move(name));
    };
    deps.debugClearAllData = [needSettings] { return needSettings().debugClearAllData(); };
    // A missing account reads as signed out and not signing out, so the account action opens the
    // link page and does not reach signOut.
    deps.isSignedIn = [account] { return account && account->state().isSignedIn(); };
    deps.isSigningOut
        = [account] { return account && account->state().activeAction == AccountAction::signOut; };
    deps.signOut = [account] {
        if (!account)
            throw std::logic_error("The account is not available.");
        return account->signOut();
    };
    // Looked up once, when the dependencies are built. A navigator set explicitly wins over the
    // engine's, and setRootNavigator drops the actions so that it is picked up.
    RootNavigator *const root
        = _rootNavigator ? _rootNavigator : RootNavigator::of(qmlEngine(this));
    const QPointer<PairingNotifier> pairing = _pairing;
    // The pairing holder is asked first; if it is unset or has gone, the root navigator refreshes,
    // and without either the task just completes.
    deps.refreshDiscovery = [pairing, root]() -> QCoro::Task<void> {
        if (pairing)
            return pairing->refreshDiscovery();
        return root ? root->refreshDiscovery() : nothingToDo();
    };
    deps.pushSignInPage = [root](std::optional<QString> email, QString notice) {
        return root ? root->pushSignInPage(std::move(email), std::move(notice)) : nothingToDo();
    };
    deps.showSuccess = [](const QString &text) { AppNotification::success(text); };
    return deps;
}

// The reference holds until the next reset of _pageActions. Flows that await something must call
// this again afterwards and not keep the reference. Given dependencies are copied, so they survive
// a rebuild.
SettingsPageActions &SettingsPageController::_actions()
{
    if (!_pageActions)
        _pageActions = std::make_unique<SettingsPageActions>(
            _givenDependencies ? *_givenDependencies : _defaultDependencies());
    return *_pageActions;
}

void SettingsPageController::runAccountAction()
{
    start(_actions().runAccountAction(), QStringLiteral("account action"));
}

// The task's result is the refusal text, which is why this and start at login use startReporting
// where the other commands use start.
void SettingsPageController::updatePause(bool paused)
{
    startReporting(_actions().updatePause(paused), QStringLiteral("pause sync"));
}

void SettingsPageController::updateStartAtLogin(bool enabled)
{
    startReporting(_actions().updateStartAtLogin(enabled), QStringLiteral("start at login"));
}

void SettingsPageController::setFlag(const QString &key, bool value)
{
    start(_actions().setFlag(key, value), QStringLiteral("switch %1").arg(key));
}

void SettingsPageController::openRenameSheet()
{
    start(_openRenameSheet(), QStringLiteral("rename sheet"));
}

// Without a navigator or settings no sheet opens. The name is read at opening and stays fixed for
// the sheet, so a rename published meanwhile does not change what isValidDeviceName compares with.
QCoro::Task<void> SettingsPageController::_openRenameSheet()
{
    ScreenNavigator *const screens = navigator();
    if (!screens || !_settings)
        co_return;
    QVariantMap properties {
        {QStringLiteral("openedWith"), _settings->state().identity.displayName},
        {QStringLiteral("controller"), QVariant::fromValue(this)},
    };
    const QUrl sheet = ScreenNavigator::moduleUrl(
        QStringLiteral("features/settings/presentation/SettingsRenameSheet.qml"));
    // The sheet saves through this controller and closes itself once saved.
    co_await screens->showSheet(sheet, std::move(properties));
}

// One save at a time: a second call while the flag is up is ignored. The coroutine raises the flag
// before its first await.
void SettingsPageController::saveDeviceName(const QString &text)
{
    if (_savingDeviceName)
        return;
    start(_saveDeviceName(text, aliveToken()), QStringLiteral("rename device"));
}

QCoro::Task<void> SettingsPageController::_saveDeviceName(QString text, AliveGuard::Token alive)
{
    _savingDeviceName = true;
    Q_EMIT savingDeviceNameChanged();
    // The failure is kept and rethrown later so that the flag is lowered on both outcomes;
    // otherwise one failed save would block later ones.
    std::exception_ptr failure;
    try {
        co_await _actions().saveDeviceName(std::move(text));
    } catch (...) {
        failure = std::current_exception();
    }
    // Tested before the members are touched, since the page may have closed during the save. A
    // failure is then dropped along with the rest.
    if (!alive)
        co_return;
    // The flag goes down before deviceNameSaved, so a handler of that signal already sees the
    // controller idle. After a failure the signal is not emitted.
    _savingDeviceName = false;
    Q_EMIT savingDeviceNameChanged();
    if (failure)
        std::rethrow_exception(failure);
    Q_EMIT deviceNameSaved();
}

void SettingsPageController::chooseFolder()
{
    start(_chooseFolder(aliveToken()), QStringLiteral("choose folder"));
}

QCoro::Task<void> SettingsPageController::_chooseFolder(AliveGuard::Token alive)
{
    ScreenNavigator *const screens = navigator();
    if (!screens)
        co_return;
    FolderPickerOptions options;
    options.title = QString::fromUtf8(texts::kFolderTitle);
    options.acceptLabel = QString::fromUtf8(texts::kUseFolder);
    const std::optional<QString> folder = co_await screens->pickFolder(std::move(options));
    // No folder means the picker was closed without a choice. The alive test comes first in time
    // too: _actions() below reads the controller, and is called after the wait to get the current
    // actions.
    if (!alive || !folder)
        co_return;
    co_await _actions().chooseIncomingFolder(*folder);
}

void SettingsPageController::useDownloads()
{
    start(_actions().useDefaultIncomingFolder(), QStringLiteral("use downloads"));
}

void SettingsPageController::clearThisDevice()
{
    start(_clearThisDevice(aliveToken()), QStringLiteral("clear local data"));
}

// If the page goes while the question is open, nothing is cleared, even when the answer was yes. A
// "no" is passed on as false, and clearLocalData then returns without doing anything.
QCoro::Task<void> SettingsPageController::_clearThisDevice(AliveGuard::Token alive)
{
    ScreenNavigator *const screens = navigator();
    if (!screens)
        co_return;
    ConfirmDialogOptions options;
    options.title = QString::fromUtf8(texts::kClearDialogTitle);
    options.text = QString::fromUtf8(texts::kClearDialogText);
    options.cancelLabel = QString::fromUtf8(common_texts::kCancel);
    options.confirmLabel = QString::fromUtf8(texts::kClearConfirm);
    options.destructive = true;
    const bool confirmed = co_await screens->confirm(std::move(options));
    if (!alive)
        co_return;
    co_await _actions().clearLocalData(confirmed);
}

} // namespace paxlume
