// The Paxlume host program: sets up Qt, then hands over to the host delegate, which runs the
// application library in the main window.

#include "app/app_entry.h"
#include "host/host_application.h"
#include "host/host_delegate.h"

#include <QApplication>

#include <vector>

int main(int argc, char *argv[])
{
    using namespace paxlume::host;

    QList<QByteArray> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(argv[i]);
    std::vector<char *> qtArgv(argv, argv + argc);
    QByteArray platformOption("-platform");
    QByteArray platform;
    if (const auto preferred
        = preferredPlatformPlugin(arguments, qgetenv("QT_QPA_PLATFORM"), qgetenv("DISPLAY"))) {
        platform = *preferred;
        qtArgv.insert(qtArgv.begin() + 1, {platformOption.data(), platform.data()});
    }
    qtArgv.push_back(nullptr);
    int qtArgc = static_cast<int>(qtArgv.size()) - 1;

    QApplication application(qtArgc, qtArgv.data());
    configureApplication(application);
    TerminationSignals terminationSignals;

    int status = 0;
    {
        HostDelegate delegate;
        QObject::connect(&terminationSignals, &TerminationSignals::received, &delegate,
            &HostDelegate::terminate);
        delegate.launch(&paxlume::appMain);
        status = QApplication::exec();
    }
    return status;
}
