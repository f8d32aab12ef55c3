#pragma once

// How the host process sets up Qt: the platform plugin, the application's names, and the
// termination signals that end it in order.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>

#include <optional>

class QGuiApplication;

namespace paxlume::host {

// The platform plugin to ask for: "xcb" whenever an X display exists (XWayland under Wayland),
// where clipboard changes reach an unfocused window and the share panel can be placed; none when
// the user chose a plugin (QT_QPA_PLATFORM or -platform) or there is no X display.
std::optional<QByteArray> preferredPlatformPlugin(
    const QList<QByteArray> &arguments, const QByteArray &qpaPlatform, const QByteArray &display);

// Why no platform plugin that Qt would try for this start can reach its display, as the line the
// program prints before it ends with status 1; none when one can. Qt itself would abort (status
// 134) with a generic message. `arguments` are the ones Qt gets (a "-platform" among them wins
// over QT_QPA_PLATFORM, which wins over Qt's own choice from WAYLAND_DISPLAY, XDG_SESSION_TYPE and
// DISPLAY). xcb needs its X display to accept a connection, wayland needs its display's socket;
// every other plugin (offscreen, minimal, ...) counts as reachable.
std::optional<QString> unreachableDisplay(
    const QList<QByteArray> &arguments, const QProcessEnvironment &environment);

// The project's version, as CMake's project() gives it.
inline constexpr const char *kVersion = PAXLUME_VERSION;

// "--version" among the program's arguments: the program prints "Paxlume <version>" and ends,
// before it needs a display or the running instance.
bool asksForVersion(const QList<QByteArray> &arguments);

// Name "Paxlume", its version, the application icon for every window and no organisation (the
// library's data and config folders and the share queues then share one "Paxlume" folder), the
// desktop file's name, and no quit when the last window closes: the window only hides.
void configureApplication(QGuiApplication &application);

// SIGTERM and SIGINT, turned into a signal on the loop through a self-pipe. One instance at a
// time; the previous handlers come back when it is destroyed.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

Q_SIGNALS:
    void received(int signalNumber);

private:
    void _drain();

    int _fds[2] = {-1, -1};
};

} // namespace paxlume::host
