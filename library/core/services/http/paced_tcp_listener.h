#pragma once

#include <QAbstractSocket>
#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QTcpServer>

#include <functional>
#include <memory>

namespace paxlume {

// A TCP listener for servers that strangers can reach. It hands each accepted descriptor to
// `onIncoming` before any TLS work, at most a few per turn of the event loop: QTcpServer accepts
// until the kernel's queue is empty, which a host that reconnects as fast as it is dropped never
// lets happen, and the connections already open would starve. Its backlog leaves room for a
// burst of connects while the loop is busy, so that a quiet device's SYN is not dropped (its
// retry would come a second later).
class PacedTcpListener final : public QObject {
public:
    static constexpr int kAcceptsPerTurn = 64;
    static constexpr int kListenBacklog = 1024;

    explicit PacedTcpListener(std::function<void(qintptr)> onIncoming);
    ~PacedTcpListener() override;

    bool listen(const QHostAddress &address, quint16 port);
    void close();

    quint16 serverPort() const { return _server.serverPort(); }
    QHostAddress serverAddress() const { return _server.serverAddress(); }
    QAbstractSocket::SocketError serverError() const { return _server.serverError(); }
    QString errorString() const { return _server.errorString(); }

private:
    void _acceptSome();

    std::function<void(qintptr)> _onIncoming;
    QTcpServer _server;
    std::unique_ptr<QSocketNotifier> _notifier;
};

// The remote address of an accepted descriptor, read before any socket object is made for it (a
// refusal then costs no more than closing the descriptor); null when it cannot be told.
QHostAddress peerAddressOf(qintptr descriptor);

// The place-keeping rule of both servers, for connections that have not authenticated. With the
// servers full, a newcomer may displace the oldest such connection of the busiest address only
// when its own address would still hold fewer of them than that one does: a quiet device always
// gets in, while the addresses of a flood settle on even shares instead of displacing each
// other, and each refused connect costs no TLS work.
struct StrangerCounts {
    int ofNewcomer = 0; // unauthenticated connections of the newcomer's address
    int ofBusiest = 0; // those of the address holding the most of them
};
inline bool newcomerMayDisplace(StrangerCounts counts)
{
    return counts.ofNewcomer + 1 < counts.ofBusiest;
}

} // namespace paxlume
