#pragma once

// What a start of `paxlume` asks for: files to send (from the file manager's "Send with
// Paxlume"), "paxlume:" links (the desktop's scheme handler), or, with neither, the window. A
// second start hands it to the running instance as one JSON line; the receiving side checks it
// again, since anything on the socket is outside input.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace paxlume::host {

struct LaunchRequest {
    // Absolute paths of existing regular files and folders, in the order given.
    QStringList paths;
    // "paxlume:" links, in the order given.
    QStringList links;
    // The launch's activation token (XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID), which lets the
    // running instance raise its window for this start.
    std::optional<QString> activationToken;

    bool isPlainLaunch() const { return paths.isEmpty() && links.isEmpty(); }

    // One compact JSON object and a newline.
    QByteArray toMessage() const;
    // A message's request: none when it is not such an object or when it named files or links
    // of which none is usable. Relative paths, missing files and other schemes are dropped.
    static std::optional<LaunchRequest> fromMessage(const QByteArray &message);

    friend bool operator==(const LaunchRequest &, const LaunchRequest &) = default;
};

// The request of a command line (the program's own arguments, Qt's options already taken out):
// local paths and file URLs made absolute against `workingDirectory`, "paxlume:" links, anything
// else ignored. None when there were arguments but nothing usable among them.
std::optional<LaunchRequest> parseLaunchArguments(
    const QStringList &arguments, const QString &workingDirectory);

// An existing regular file or folder (a symbolic link counts as what it points to).
bool isShareablePath(const QString &path);

} // namespace paxlume::host
