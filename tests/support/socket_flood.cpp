/*
 * Opens many idle loopback connections from chosen source addresses and counts those that have
 * ended, reading socket states that change as the event loop runs.
 */
#include "support/socket_flood.h"

#include <QTest>

#include <algorithm>

namespace paxlume::test {

QHostAddress loopbackHost(int host)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(host));
}

void SocketFlood::open(quint16 port, int firstHost, int addresses, int perAddress)
{
    // Rounds are the outer loop so that addresses take turns: firstHost 2, addresses 3, perAddress
    // 2 gives hosts 2, 3, 4, 2, 3, 4.
    for (int round = 0; round < perAddress; ++round) {
        for (int host = firstHost; host < firstHost + addresses; ++host) {
            auto socket = std::make_unique<QTcpSocket>();
            // Binding has to precede connecting to fix the source address; port 0 lets the system
            // pick the port.
            socket->bind(loopbackHost(host), 0);
            socket->connectToHost(QHostAddress::LocalHost, port);
            _sockets.push_back(std::move(socket));
        }
    }
}

int SocketFlood::closedCount() const
{
    return int(std::count_if(_sockets.begin(), _sockets.end(),
        [](const auto &socket) { return socket->state() == QAbstractSocket::UnconnectedState; }));
}

bool SocketFlood::waitForClosed(int count, int timeoutMs) const
{
    return QTest::qWaitFor([&] { return closedCount() >= count; }, timeoutMs);
}

} // namespace paxlume::test
