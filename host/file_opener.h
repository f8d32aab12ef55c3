#pragma once

// Opens a received file with the desktop's default application. Received files came from another
// device, so a desktop launcher (.desktop) and any file with an execute bit are never opened: the
// desktop would run them as programs. Such a file is logged and left where it is.

#include <QString>
#include <QUrl>

#include <functional>

namespace paxlume::host {

class FileOpener {
public:
    // Hands a file URL to the desktop; QDesktopServices::openUrl when empty.
    using Launch = std::function<bool(const QUrl &url)>;

    explicit FileOpener(Launch launch = {});

    // False when the path is empty, does not exist or may not be opened, or the desktop refused.
    bool openSavedFile(const QString &path) const;

    // A folder, or a file that is neither a launcher nor executable (symbolic links followed).
    static bool mayOpen(const QString &path);

private:
    Launch _launch;
};

} // namespace paxlume::host
