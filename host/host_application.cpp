#include "host/host_application.h"

#include "host/host_log.h"
#include "packaging/app_icon.h"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace paxlume::host {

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

bool asksForVersion(const QList<QByteArray> &arguments)
{
    return arguments.contains(QByteArrayLiteral("--version"));
}

void configureApplication(QGuiApplication &application)
{
    application.setApplicationName(QStringLiteral("Paxlume"));
    application.setApplicationVersion(QString::fromLatin1(kVersion));
    application.setOrganizationName(QString());
    application.setOrganizationDomain(QString());
    application.setDesktopFileName(QStringLiteral("com.torvell.paxlume"));
    application.setWindowIcon(appIcon());
    application.setQuitOnLastWindowClosed(false);
}

// -- TerminationSignals -----------------------------------------------------------------------

namespace {

// The write end of the self-pipe, for the signal handler (which may touch nothing else).
volatile std::sig_atomic_t gSignalWriteFd = -1;
struct sigaction gPreviousTerm { };
struct sigaction gPreviousInt { };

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
        _fds[0] = _fds[1] = -1;
        return;
    }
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
    if (_fds[0] < 0)
        return;
    ::sigaction(SIGTERM, &gPreviousTerm, nullptr);
    ::sigaction(SIGINT, &gPreviousInt, nullptr);
    gSignalWriteFd = -1;
    ::close(_fds[0]);
    ::close(_fds[1]);
}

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
