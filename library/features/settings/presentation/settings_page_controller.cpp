#include "settings_page_controller.h"

#include "settings_texts.h"

#include "core/services/sync_engine_platform.h"

#include <QDir>

namespace paxlume {

namespace texts = settings_texts;

namespace {

// The folder the engine puts below the download folder when the user chose none.
const QString kIncomingSubfolder = QStringLiteral("Paxlume");

} // namespace

QString defaultIncomingFolderText(const QString &downloads, const QString &home)
{
    const QString folder = QDir::cleanPath(downloads.trimmed());
    if (folder.isEmpty())
        return QString::fromUtf8(texts::kFallbackDefaultFolder);
    const QString path = folder + QLatin1Char('/') + kIncomingSubfolder;
    const QString homeFolder = QDir::cleanPath(home);
    if (homeFolder.isEmpty() || homeFolder == QStringLiteral("/"))
        return path;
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

bool SettingsPageActions::isValidDeviceName(const QString &text, const QString &openedWith)
{
    const QString trimmed = text.trimmed();
    return !trimmed.isEmpty() && trimmed != openedWith;
}

bool SettingsPageActions::hasChosenFolder(const std::optional<QString> &chosen)
{
    return chosen && !chosen->trimmed().isEmpty();
}

QString SettingsPageActions::incomingFolderText(
    const std::optional<QString> &chosen, const QString &defaultFolderText)
{
    return hasChosenFolder(chosen) ? *chosen : defaultFolderText;
}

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
    const auto refreshDiscovery = _deps.refreshDiscovery;
    const auto showSuccess = _deps.showSuccess;
    co_await _deps.signOut();
    co_await refreshDiscovery();
    if (alive)
        showSuccess(QString::fromUtf8(texts::kDesktopUnlinked));
}

QCoro::Task<void> SettingsPageActions::_showRefusal(QCoro::Task<std::optional<QString>> change)
{
    const auto alive = _alive.token();
    const std::optional<QString> refusal = co_await change;
    if (alive && refusal && !refusal->trimmed().isEmpty())
        _deps.showError(*refusal);
}

QCoro::Task<void> SettingsPageActions::updatePause(bool paused)
{
    co_await _showRefusal(_deps.updatePause(paused));
}

QCoro::Task<void> SettingsPageActions::updateStartAtLogin(bool enabled)
{
    co_await _showRefusal(_deps.updateStartAtLogin(enabled));
}

QCoro::Task<void> SettingsPageActions::setAutoApproveDownloadsEnabled(bool enabled)
{
    co_await _deps.setAutoApproveDownloadsEnabled(enabled);
}

QCoro::Task<void> SettingsPageActions::chooseIncomingFolder(QString path)
{
    if (path.trimmed().isEmpty())
        co_return;
    co_await _deps.setIncomingDownloadDirectory(std::move(path));
}

QCoro::Task<void> SettingsPageActions::useDefaultIncomingFolder()
{
    co_await _deps.setIncomingDownloadDirectory(std::nullopt);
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
    co_await _deps.debugClearAllData();
    showSuccess(QString::fromUtf8(texts::kDataCleared));
}

} // namespace paxlume
