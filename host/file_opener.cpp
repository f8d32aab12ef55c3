/*
 * Decides whether a received file may be handed to the desktop and, if so, passes its URL to the
 * launch function; openSavedFile() asks mayOpen() before each launch.
 */
#include "host/file_opener.h"

#include "host/host_log.h"

#include <QDesktopServices>
#include <QFileInfo>

namespace paxlume::host {

namespace {

bool isLauncher(const QFileInfo &info)
{
    return info.suffix().compare(u"desktop", Qt::CaseInsensitive) == 0;
}

} // namespace

FileOpener::FileOpener(Launch launch)
    : _launch(std::move(launch))
{
    if (!_launch)
        _launch = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
}

bool FileOpener::mayOpen(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    // Both names count: a link "a.txt" to "b.desktop" is refused through its target, and a link
    // "a.desktop" to a text file through its own name.
    const QFileInfo target(info.canonicalFilePath());
    // Folders pass before the permission test, since their execute bits merely allow entering
    // them.
    if (target.isDir())
        return true;
    constexpr auto kAnyExecute = QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    return target.isFile() && !isLauncher(info) && !isLauncher(target)
        && !(target.permissions() & kAnyExecute);
}

bool FileOpener::openSavedFile(const QString &path) const
{
    if (path.isEmpty())
        return false;
    if (!mayOpen(path)) {
        qCWarning(lcHost) << "Paxlume left a received file unopened: it is missing, a launcher or "
                             "executable.";
        return false;
    }
    return _launch(QUrl::fromLocalFile(path));
}

} // namespace paxlume::host
