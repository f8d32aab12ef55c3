#pragma once

#include <QHostAddress>
#include <QTcpSocket>

#include <memory>
#include <vector>

namespace paxlume::test {

// 127.0.0.<host>: loopback source addresses, so that one test can play several hosts.
QHostAddress loopbackHost(int host);

// Plain TCP sockets that connect and never send a byte, the way a host holding a server's
// connection slots would. The waits spin the event loop with a bound.
class SocketFlood {
public:
    // `perAddress` sockets from each of 127.0.0.<firstHost> .. <firstHost + addresses - 1>.
    void open(quint16 port, int firstHost, int addresses, int perAddress);
    int size() const { return int(_sockets.size()); }
    // Sockets that the server has closed (or that failed to connect).
    int closedCount() const;
    bool waitForClosed(int count, int timeoutMs = 10'000) const;

private:
    std::vector<std::unique_ptr<QTcpSocket>> _sockets;
};

} // namespace paxlume::test
