#pragma once

// What the settings page does when the user acts: the account card's action, the switches, the
// rename sheet, the incoming-folder row and the clear-data flow, and the page's own flag for
// the developer options. One controller per page: it is made with the page and goes with it, so
// the flag starts off each time the settings section is shown, and a failure text that comes
// back after the page went is dropped.

#include "core/async/alive_guard.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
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
    std::function<QCoro::Task<void>(bool enabled)> setAutoApproveDownloadsEnabled;
    std::function<QCoro::Task<void>(std::optional<QString> directory)> setIncomingDownloadDirectory;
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

    // Toasts.
    std::function<void(const QString &)> showError;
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
    // The failure text, if any, as an error toast while the page is there.
    QCoro::Task<void> updatePause(bool paused);
    QCoro::Task<void> updateStartAtLogin(bool enabled);
    QCoro::Task<void> setAutoApproveDownloadsEnabled(bool enabled);
    // A blank path (the picker cancelled) changes nothing.
    QCoro::Task<void> chooseIncomingFolder(QString path);
    QCoro::Task<void> useDefaultIncomingFolder();
    // Saved as typed (the engine trims it).
    QCoro::Task<void> saveDeviceName(QString text);
    // Only a confirmed dialog clears the data.
    QCoro::Task<void> clearLocalData(bool confirmed);

private:
    QCoro::Task<void> _showRefusal(QCoro::Task<std::optional<QString>> change);

    SettingsPageDependencies _deps;
    AliveGuard _alive; // declared last: tokens die first
};

} // namespace paxlume
