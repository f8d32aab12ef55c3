#pragma once

// What the settings page does when the user acts: the account card's action, the switches, the
// rename sheet, the incoming-folder row and the clear-data flow, and the page's own flag for
// the developer options. One controller per page: it is made with the page and goes with it, so
// the flag starts off each time the settings section is shown, and a failure text that comes
// back after the page went is dropped.

#include "core/async/alive_guard.h"
#include "core/presentation/controllers/page_controller.h"
#include "features/auth/presentation/account_notifier.h"
#include "features/pairing/presentation/pairing_notifier.h"
#include "features/settings/presentation/settings_notifier.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace paxlume {

// The folder received files go to when the user chose none, for showing: the platform's
// download folder with "Paxlume" below it, the home folder written "~".
QString defaultIncomingFolderText();
// The same for given folders (the platform's download folder and the home folder).
QString defaultIncomingFolderText(const QString &downloads, const QString &home);

// What the page drives: the settings and account state holders, the navigation and the toasts.
struct SettingsPageDependencies {
    // Settings. The two that can be refused give the failure text, or none.
    std::function<QCoro::Task<std::optional<QString>>(bool paused)> updatePause;
    std::function<QCoro::Task<std::optional<QString>>(bool enabled)> updateStartAtLogin;
    // The settings that need nothing else: a switch, a text.
    std::function<QCoro::Task<void>(SyncSetting<bool> setting, bool value)> setFlag;
    std::function<QCoro::Task<void>(
        SyncSetting<std::optional<QString>> setting, std::optional<QString> value)>
        setText;
    std::function<QCoro::Task<void>(QString name)> renameLocalDevice;
    std::function<QCoro::Task<void>()> debugClearAllData;

    // Account.
    std::function<bool()> isSignedIn;
    std::function<bool()> isSigningOut;
    std::function<QCoro::Task<void>()> signOut;

    // Navigation: discovery refreshed after an unlink, and the account link page pushed in
    // sign-in mode (completes when it closes).
    std::function<QCoro::Task<void>()> refreshDiscovery;
    std::function<QCoro::Task<void>(std::optional<QString> email, QString notice)> pushSignInPage;

    // Toasts (errors go through the page's error presenter).
    std::function<void(const QString &)> showSuccess;
};

class SettingsPageActions {
public:
    explicit SettingsPageActions(SettingsPageDependencies dependencies);
    SettingsPageActions(const SettingsPageActions &) = delete;
    SettingsPageActions &operator=(const SettingsPageActions &) = delete;

    // The rename sheet's name is valid when, trimmed, it is not empty and is not the name the
    // sheet opened with.
    static bool isValidDeviceName(const QString &text, const QString &openedWith);
    // The folder row's value: the chosen folder, or the default one when none (or a blank one)
    // is chosen.
    static QString incomingFolderText(
        const std::optional<QString> &chosen, const QString &defaultFolderText);
    static bool hasChosenFolder(const std::optional<QString> &chosen);

    // Signed in: signs out, refreshes discovery and, while the page is there, says so. Not
    // signed in: the account link page in sign-in mode, its result unused. Nothing while a
    // sign-out runs.
    QCoro::Task<void> runAccountAction();
    // The refusal text, or none (the controller shows it while the page is there).
    QCoro::Task<std::optional<QString>> updatePause(bool paused);
    QCoro::Task<std::optional<QString>> updateStartAtLogin(bool enabled);
    // The switch stored under `key` (sync_settings.h); fails when there is none.
    QCoro::Task<void> setFlag(QString key, bool value);
    // A blank path (the picker cancelled) changes nothing.
    QCoro::Task<void> chooseIncomingFolder(QString path);
    QCoro::Task<void> useDefaultIncomingFolder();
    // Saved as typed (the engine trims it).
    QCoro::Task<void> saveDeviceName(QString text);
    // Only a confirmed dialog clears the data.
    QCoro::Task<void> clearLocalData(bool confirmed);

private:
    SettingsPageDependencies _deps;
    AliveGuard _alive; // declared last: tokens die first
};

class RootNavigator;

// The settings page's half in C++: made inside the page with the two state holders it shows,
// gone with it.
class SettingsPageController : public PageController {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        paxlume::SettingsNotifier *settings READ settings WRITE setSettings NOTIFY settingsChanged)
    Q_PROPERTY(
        paxlume::AccountNotifier *account READ account WRITE setAccount NOTIFY accountChanged)
    // Discovery is refreshed through it after an unlink.
    Q_PROPERTY(
        paxlume::PairingNotifier *pairing READ pairing WRITE setPairing NOTIFY pairingChanged)
    Q_PROPERTY(bool showDeveloperOptions READ showDeveloperOptions WRITE setShowDeveloperOptions
            NOTIFY showDeveloperOptionsChanged)
    // An account action (sign-in, account creation or unlink) runs: the card's button waits.
    Q_PROPERTY(bool accountWorking READ accountWorking NOTIFY accountStateChanged)
    Q_PROPERTY(QString folderText READ folderText NOTIFY settingsStateChanged)
    Q_PROPERTY(bool hasChosenFolder READ hasChosenFolder NOTIFY settingsStateChanged)
    Q_PROPERTY(bool savingDeviceName READ savingDeviceName NOTIFY savingDeviceNameChanged)

public:
    explicit SettingsPageController(QObject *parent = nullptr);
    ~SettingsPageController() override;

    SettingsNotifier *settings() const { return _settings; }
    void setSettings(SettingsNotifier *settings);
    AccountNotifier *account() const { return _account; }
    void setAccount(AccountNotifier *account);
    PairingNotifier *pairing() const { return _pairing; }
    void setPairing(PairingNotifier *pairing);
    // Where the account link page is pushed (and discovery refreshed without a pairing state
    // holder); by default the one attached to the engine that made the controller.
    void setRootNavigator(RootNavigator *navigator)
    {
        _rootNavigator = navigator;
        _pageActions.reset();
    }
    // Replaces what the page drives (tests); by default the state holders, the navigators and
    // the toasts.
    void setDependencies(SettingsPageDependencies dependencies);
    // The default folder's text; the platform's by default.
    void setDefaultFolderText(QString text);

    bool showDeveloperOptions() const { return _showDeveloperOptions; }
    void setShowDeveloperOptions(bool show);
    bool accountWorking() const;
    QString folderText() const;
    bool hasChosenFolder() const;
    bool savingDeviceName() const { return _savingDeviceName; }

    Q_INVOKABLE static bool isValidDeviceName(const QString &text, const QString &openedWith)
    {
        return SettingsPageActions::isValidDeviceName(text, openedWith);
    }

    Q_INVOKABLE void runAccountAction();
    Q_INVOKABLE void updatePause(bool paused);
    Q_INVOKABLE void updateStartAtLogin(bool enabled);
    // A switch that only stores its value, by its preference key (sync_settings.h); pause and
    // start at login have theirs above.
    Q_INVOKABLE void setFlag(const QString &key, bool value);
    // The rename sheet over the window, opened with the current device name.
    Q_INVOKABLE void openRenameSheet();
    // The rename sheet's save: deviceNameSaved once the engine has it.
    Q_INVOKABLE void saveDeviceName(const QString &text);
    // The folder panel ("Use folder"); a chosen folder becomes the incoming folder.
    Q_INVOKABLE void chooseFolder();
    Q_INVOKABLE void useDownloads();
    // The clear-data question; only "Yes, clear data" clears.
    Q_INVOKABLE void clearThisDevice();

Q_SIGNALS:
    void settingsChanged();
    void accountChanged();
    void pairingChanged();
    void showDeveloperOptionsChanged();
    void accountStateChanged();
    void settingsStateChanged();
    void savingDeviceNameChanged();
    void deviceNameSaved();

private:
    SettingsPageActions &_actions();
    SettingsPageDependencies _defaultDependencies();
    QCoro::Task<void> _openRenameSheet();
    QCoro::Task<void> _saveDeviceName(QString text, AliveGuard::Token alive);
    QCoro::Task<void> _chooseFolder(AliveGuard::Token alive);
    QCoro::Task<void> _clearThisDevice(AliveGuard::Token alive);

    QPointer<SettingsNotifier> _settings;
    QPointer<AccountNotifier> _account;
    QPointer<PairingNotifier> _pairing;
    RootNavigator *_rootNavigator = nullptr;
    std::optional<SettingsPageDependencies> _givenDependencies;
    std::unique_ptr<SettingsPageActions> _pageActions;
    QString _defaultFolderText;
    bool _showDeveloperOptions = false;
    bool _savingDeviceName = false;
};

} // namespace paxlume
