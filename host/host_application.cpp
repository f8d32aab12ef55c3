/*
 * Supports the start and end of the process: chooses a platform plugin, explains why no display
 * can be reached, sets the application's identity and turns termination signals into Qt signals.
 * The display checks work from the arguments and environment passed in and follow Qt's order of
 * plugins. TerminationSignals links a signal handler to the event loop through a socket pair,
 * whose write end is a global because a handler receives no object.
 */
#include "host/host_application.h"

#include "host/host_log.h"
#include "packaging/app_icon.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QStringList>

#include <xcb/xcb.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace paxlume::host {

// Gives "xcb" only when an X display is named and neither the environment nor an argument has
// chosen a plugin; no value leaves the choice to Qt.
std::optional<QByteArray> preferredPlatformPlugin(
    const QList<QByteArray> &arguments, const QByteArray &qpaPlatform, const QByteArray &display)
{
    if (!qpaPlatform.isEmpty() || display.isEmpty())
        return std::nullopt;
    for (const auto &argument : arguments) {
        if (argument == "-platform" || argument == "--platform" || argument.startsWith("-platform=")
            || argument.startsWith("--platform="))
            return std::nullopt;
    }
    return QByteArray("xcb");
}

namespace {

// The value that follows `option` ("-name" or "--name") among the arguments, the last one winning.
std::optional<QByteArray> optionValue(const QList<QByteArray> &arguments, const QByteArray &option)
{
    std::optional<QByteArray> value;
    // Stops one short of the end, as an option in last place has no value. With "-platform xcb
    // --platform wayland" the result is "wayland": the added '-' matches the long form, and ++i
    // keeps a value from being read as an option.
    for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == option || arguments[i] == '-' + option)
            value = arguments[++i];
    }
    return value;
}

// The plugins Qt tries, in order, without their options ("xcb:opt" is "xcb").
QList<QByteArray> platformCandidates(
    const QList<QByteArray> &arguments, const QProcessEnvironment &environment)
{
    // An argument wins over QT_QPA_PLATFORM, as it does in Qt.
    QByteArray chosen
        = optionValue(arguments, "-platform")
              .value_or(environment.value(QStringLiteral("QT_QPA_PLATFORM")).toLocal8Bit());
    if (chosen.isEmpty()) {
        // Qt's own order on Linux: Wayland first in a Wayland session, then X11.
        if (environment.contains(QStringLiteral("WAYLAND_DISPLAY"))
            || environment.value(QStringLiteral("XDG_SESSION_TYPE")) == u"wayland")
            chosen = "wayland;";
        // A Wayland session thus yields "wayland;xcb", two candidates; otherwise "xcb" is the
        // single one.
        chosen += "xcb";
    }
    QList<QByteArray> candidates;
    for (const auto &entry : chosen.split(';')) {
        const QByteArray name = entry.split(':').first().trimmed();
        if (!name.isEmpty())
            candidates.append(name);
    }
    return candidates;
}

std::optional<QString> unreachableX11(
    const QList<QByteArray> &arguments, const QProcessEnvironment &environment)
{
    const QByteArray display
        = optionValue(arguments, "-display")
              .value_or(environment.value(QStringLiteral("DISPLAY")).toLocal8Bit());
    if (display.isEmpty())
        return QStringLiteral("DISPLAY is not set");
    xcb_connection_t *connection = xcb_connect(display.constData(), nullptr);
    // xcb_connect() does not return null on failure but a connection in an error state, which must
    // still be passed to xcb_disconnect().
    const bool failed = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    if (!failed)
        return std::nullopt;
    return QStringLiteral("the X display \"%1\" cannot be opened")
        .arg(QString::fromLocal8Bit(display));
}

std::optional<QString> unreachableWayland(const QProcessEnvironment &environment)
{
    // A socket handed over by the compositor that started us.
    if (!environment.value(QStringLiteral("WAYLAND_SOCKET")).isEmpty())
        return std::nullopt;
    const QString name
        = environment.value(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-0"));
    QString path = name;
    // An absolute WAYLAND_DISPLAY is used as the socket path itself; a plain name such as
    // "wayland-0" lies in XDG_RUNTIME_DIR.
    if (!name.startsWith(u'/')) {
        const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
        if (runtime.isEmpty())
            return QStringLiteral(
                "XDG_RUNTIME_DIR is not set, where the Wayland display \"%1\" would be")
                .arg(name);
        path = runtime + u'/' + name;
    }
    // Only existence is tested; no connection to the compositor is made.
    if (QFileInfo::exists(path))
        return std::nullopt;
    if (!environment.contains(QStringLiteral("WAYLAND_DISPLAY")))
        return QStringLiteral("WAYLAND_DISPLAY is not set");
    return QStringLiteral("the Wayland display \"%1\" does not exist").arg(name);
}

} // namespace

// No value means that startup may go on. One candidate that looks reachable is enough, because Qt
// tries them in turn; a plugin not checked here, such as "offscreen", counts as reachable.
std::optional<QString> unreachableDisplay(
    const QList<QByteArray> &arguments, const QProcessEnvironment &environment)
{
    const auto candidates = platformCandidates(arguments, environment);
    if (candidates.isEmpty())
        return std::nullopt;
    QStringList reasons;
    for (const auto &plugin : candidates) {
        std::optional<QString> reason;
        if (plugin == "xcb")
            reason = unreachableX11(arguments, environment);
        else if (plugin.startsWith("wayland"))
            reason = unreachableWayland(environment);
        if (!reason)
            return std::nullopt;
        // Candidates such as "wayland" and "wayland-egl" fail for the same reason, which is then
        // named once.
        if (!reasons.contains(*reason))
            reasons.append(*reason);
    }
    return QStringLiteral("Paxlume cannot open a display: %1.").arg(reasons.join(u"; "));
}

bool asksForVersion(const QList<QByteArray> &arguments)
{
    return arguments.contains(QByteArrayLiteral("--version"));
}

void configureApplication(QGuiApplication &application)
{
    application.setApplicationName(QStringLiteral("Paxlume"));
    application.setApplicationVersion(QString::fromLatin1(kVersion));
    // With no organization, Qt's AppDataLocation has just the application name below the data
    // root. PendingShareQueues uses that location by default, so changing these names moves its
    // folders.
    application.setOrganizationName(QString());
    application.setOrganizationDomain(QString());
    application.setDesktopFileName(QStringLiteral("com.torvell.paxlume"));
    application.setWindowIcon(appIcon());
    // Closing the last window does not end the process; quitting has to be asked for.
    application.setQuitOnLastWindowClosed(false);
}

// -- TerminationSignals -----------------------------------------------------------------------

namespace {

// The write end of the self-pipe, for the signal handler (which may touch nothing else).
volatile std::sig_atomic_t gSignalWriteFd = -1;
// What was installed before, put back by the destructor.
struct sigaction gPreviousTerm { };
struct sigaction gPreviousInt { };

// Runs between two arbitrary instructions, so it keeps to write(), which is async-signal-safe, and
// restores errno for the code it interrupted. The socket is non-blocking, so a full buffer drops
// the byte instead of hanging the process.
void onTerminationSignal(int signalNumber)
{
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    if (gSignalWriteFd >= 0) [[maybe_unused]]
        const auto written = ::write(gSignalWriteFd, &byte, 1);
    errno = savedErrno;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, _fds) != 0) {
        qCWarning(lcHost) << "Paxlume could not watch termination signals:" << strerror(errno);
        // Marks the object as inactive: no handler is installed, and the destructor has nothing to
        // undo.
        _fds[0] = _fds[1] = -1;
        return;
    }
    // Set before the handlers are installed, so the first signal already finds a descriptor to
    // write to.
    gSignalWriteFd = _fds[1];
    auto *notifier = new QSocketNotifier(_fds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationSignals::_drain);

    struct sigaction action { };
    action.sa_handler = &onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &gPreviousTerm);
    ::sigaction(SIGINT, &action, &gPreviousInt);
}

TerminationSignals::~TerminationSignals()
{
    // The old handlers return before the descriptors close; in the reverse order a late signal
    // could write to a closed or reused descriptor.
    if (_fds[0] < 0)
        return;
    ::sigaction(SIGTERM, &gPreviousTerm, nullptr);
    ::sigaction(SIGINT, &gPreviousInt, nullptr);
    gSignalWriteFd = -1;
    ::close(_fds[0]);
    ::close(_fds[1]);
}

// Runs in the event loop, where logging and emitting are allowed. It reads until the socket is
// empty, and each byte is one signal number: SIGINT followed by SIGTERM emits received(2) and then
// received(15).
void TerminationSignals::_drain()
{
    unsigned char buffer[16];
    for (;;) {
        const auto count = ::read(_fds[0], buffer, sizeof buffer);
        if (count <= 0)
            return;
        for (ssize_t i = 0; i < count; ++i) {
            qCInfo(lcHost) << "Paxlume received signal" << int(buffer[i]) << "and quits.";
            Q_EMIT received(buffer[i]);
        }
    }
}

} // namespace paxlume::host
