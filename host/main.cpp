// The Paxlume host program: sets up Qt, decides whether this start is the instance or hands its
// request (files, links, the window) to the running one, then hands over to the host delegate,
// which runs the application library in the main window.

#include "app/app_entry.h"
#include "host/host_application.h"
#include "host/host_delegate.h"
#include "host/host_log.h"
#include "host/single_instance/launch_request.h"
#include "host/single_instance/single_instance.h"
#include "host/window_activation.h"

#include <QApplication>
#include <QDir>

#include <cstdio>
#include <vector>

int main(int argc, char *argv[])
{
    using namespace paxlume::host;

    QList<QByteArray> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(argv[i]);
    if (asksForVersion(arguments)) {
        std::printf("Paxlume %s\n", kVersion);
        return 0;
    }
    // Read before Qt takes DESKTOP_STARTUP_ID out of the environment for its own first window.
    const auto activationToken = launchActivationToken(QProcessEnvironment::systemEnvironment());
    std::vector<char *> qtArgv(argv, argv + argc);
    QByteArray platformOption("-platform");
    QByteArray platform;
    if (const auto preferred
        = preferredPlatformPlugin(arguments, qgetenv("QT_QPA_PLATFORM"), qgetenv("DISPLAY"))) {
        platform = *preferred;
        qtArgv.insert(qtArgv.begin() + 1, {platformOption.data(), platform.data()});
    }
    // Qt would abort with a generic message when no platform plugin can start.
    QList<QByteArray> qtArguments;
    for (auto it = qtArgv.begin() + 1; it != qtArgv.end(); ++it)
        qtArguments.append(*it);
    if (const auto failure
        = unreachableDisplay(qtArguments, QProcessEnvironment::systemEnvironment())) {
        std::fprintf(stderr, "%s\n", qPrintable(*failure));
        return 1;
    }
    qtArgv.push_back(nullptr);
    int qtArgc = static_cast<int>(qtArgv.size()) - 1;

    QApplication application(qtArgc, qtArgv.data());
    configureApplication(application);

    // Decided before any window exists.
    const auto request
        = parseLaunchArguments(QApplication::arguments().mid(1), QDir::currentPath());
    if (!request) {
        qCWarning(lcHost) << "Paxlume service invocation did not include any file URLs.";
        std::fputs("No file was provided to Paxlume.\n", stderr);
        return 1;
    }
    auto handedOver = *request;
    handedOver.activationToken = activationToken;
    auto claim = claimSingleInstance(defaultRuntimeFolder(), handedOver);
    switch (claim.outcome) {
    case SingleInstanceClaim::Outcome::forwarded:
        return 0;
    case SingleInstanceClaim::Outcome::failed:
        std::fprintf(stderr, "%s\n", qPrintable(claim.error));
        return 1;
    case SingleInstanceClaim::Outcome::primary:
        break;
    }

    TerminationSignals terminationSignals;
    int status = 0;
    {
        HostDelegate delegate;
        QObject::connect(&terminationSignals, &TerminationSignals::received, &delegate,
            [&delegate] { delegate.requestQuit(QuitReason::signal); });
        delegate.adoptInstanceServer(std::move(claim.server));
        delegate.handleLaunchRequest(*request, false);
        delegate.launch(&paxlume::appMain);
        status = QApplication::exec();
    }
    return status;
}
