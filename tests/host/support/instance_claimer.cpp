// A start that only claims the single instance: prints "primary" and serves until it has received
// one request (printed as its message), or prints "forwarded" once the running instance took its
// own. Usage: instance_claimer <runtime folder> [paths...]

#include "host/single_instance/single_instance.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    using namespace paxlume::host;
    QCoreApplication application(argc, argv);
    const auto arguments = QCoreApplication::arguments();
    LaunchRequest request;
    request.paths = arguments.mid(2);
    auto claim = claimSingleInstance(arguments.value(1), request);
    switch (claim.outcome) {
    case SingleInstanceClaim::Outcome::forwarded:
        std::puts("forwarded");
        return 0;
    case SingleInstanceClaim::Outcome::failed:
        std::printf("failed %s\n", qPrintable(claim.error));
        return 1;
    case SingleInstanceClaim::Outcome::primary:
        break;
    }
    std::puts("primary");
    std::fflush(stdout);
    QObject::connect(claim.server.get(), &SingleInstanceServer::requestReceived,
        [](const LaunchRequest &received) {
            std::printf("received %s", received.toMessage().constData());
            std::fflush(stdout);
            QCoreApplication::exit(0);
        });
    QTimer::singleShot(30000, [] { QCoreApplication::exit(2); });
    return QCoreApplication::exec();
}
