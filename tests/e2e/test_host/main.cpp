#include "host_driver.h"

#include <QCoreApplication>

// paxlume_test_host: one host of the multi-host harness (see host_driver.h).
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    paxlume::testhost::HostDriver driver;
    driver.start();
    return QCoreApplication::exec();
}
