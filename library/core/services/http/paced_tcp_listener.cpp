#include "core/services/http/paced_tcp_listener.h"

#include <QTimer>

#include <cerrno>

#include <sys/socket.h>

namespace paxlume {

namespace {
// Out of descriptors or kernel memory: accepting again at once would only spin.
constexpr int kAcceptPauseMs = 100;
} // namespace

PacedTcpListener::PacedTcpListener(std::function<void(qintptr)> onIncoming)
    : _onIncoming(std::move(onIncoming))
{
}

PacedTcpListener::~PacedTcpListener()
{
    close();
}

bool PacedTcpListener::listen(const QHostAddress &address, quint16 port)
{
    _server.setListenBacklogSize(kListenBacklog);
    if (!_server.listen(address, port))
        return false;
    // QTcpServer's own accepting stays off; the notifier below accepts instead.
    _server.pauseAccepting();
    _notifier
        = std::make_unique<QSocketNotifier>(_server.socketDescriptor(), QSocketNotifier::Read);
    connect(_notifier.get(), &QSocketNotifier::activated, this, [this] { _acceptSome(); });
    return true;
}

void PacedTcpListener::close()
{
    _notifier.reset();
    _server.close();
}

void PacedTcpListener::_acceptSome()
{
    const int listening = int(_server.socketDescriptor());
    for (int accepted = 0; accepted < kAcceptsPerTurn && _notifier; ++accepted) {
        const int descriptor = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor >= 0) {
            _onIncoming(descriptor);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            _notifier->setEnabled(false);
            QTimer::singleShot(kAcceptPauseMs, this, [this] {
                if (_notifier)
                    _notifier->setEnabled(true);
            });
        }
        return;
    }
    // More may be waiting: the notifier fires again on the next turn, after other work.
}

QHostAddress peerAddressOf(qintptr descriptor)
{
    sockaddr_storage storage {};
    socklen_t length = sizeof storage;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return {};
    return QHostAddress(reinterpret_cast<const sockaddr *>(&storage));
}

} // namespace paxlume
