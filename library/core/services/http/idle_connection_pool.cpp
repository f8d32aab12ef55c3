/*
 * Stores idle TLS sockets in one vector, which keep() appends to and take() searches from the
 * back. While a socket is stored, its own signals and a scheduled timer lead to _drop(), which
 * finds the entry by socket pointer and closes it. Each way out removes the entry before the
 * socket is closed, so a repeated _drop() for it finds no entry and returns.
 */
#include "core/services/http/idle_connection_pool.h"

#include <algorithm>

namespace paxlume {

IdleConnectionPool::IdleConnectionPool(Scheduler &scheduler)
    : _scheduler(scheduler)
{
}

IdleConnectionPool::~IdleConnectionPool()
{
    clear();
}

QString IdleConnectionPool::key(const QString &host, quint16 port, const QString &fingerprint)
{
    return host + QLatin1Char('|') + QString::number(port) + QLatin1Char('|') + fingerprint;
}

bool IdleConnectionPool::_usable(const QSslSocket &socket)
{
    // Leftover bytes, decrypted or not, would be read as the start of the next response, so both
    // buffers have to be empty.
    return socket.state() == QAbstractSocket::ConnectedState && socket.isEncrypted()
        && socket.bytesAvailable() == 0 && socket.encryptedBytesAvailable() == 0;
}

void IdleConnectionPool::_close(SslSocketPtr socket)
{
    if (!socket)
        return;
    // abort() can emit disconnected at once, so the handlers that keep() attached are cut first.
    socket->disconnect(socket.get());
    socket->abort();
}

SslSocketPtr IdleConnectionPool::take(const QString &key)
{
    for (auto it = _entries.rbegin(); it != _entries.rend(); ++it) {
        if (it->key != key)
            continue;
        SslSocketPtr socket = std::move(it->socket);
        // A reverse iterator's base() lies one element further on, so std::next(it).base() is the
        // entry `it` refers to: with three entries, rbegin() erases index 2.
        _entries.erase(std::next(it).base());
        socket->disconnect(socket.get());
        if (_usable(*socket))
            return socket;
        _close(std::move(socket));
        // The unusable entry is already erased, so each recursion searches a shorter list and the
        // search ends.
        return take(key);
    }
    return {};
}

void IdleConnectionPool::keep(const QString &key, SslSocketPtr socket)
{
    if (!socket)
        return;
    if (!_usable(*socket)) {
        _close(std::move(socket));
        return;
    }
    const auto sameKey = [&key](const Entry &entry) { return entry.key == key; };
    // Room is made before the append: with four sockets under the key, the first match is the
    // oldest and goes, and the new one makes four again.
    if (std::count_if(_entries.begin(), _entries.end(), sameKey) >= kMaxPerKey)
        _drop(std::find_if(_entries.begin(), _entries.end(), sameKey)->socket.get());
    if (int(_entries.size()) >= kMaxTotal)
        _drop(_entries.front().socket.get());

    QSslSocket *raw = socket.get();
    // A peer closing, or anything arriving, ends the connection's stay.
    QObject::connect(raw, &QSslSocket::disconnected, raw, [this, raw] { _drop(raw); });
    QObject::connect(raw, &QAbstractSocket::errorOccurred, raw, [this, raw] { _drop(raw); });
    QObject::connect(raw, &QSslSocket::readyRead, raw, [this, raw] { _drop(raw); });
    _entries.push_back(Entry {
        key, std::move(socket), _scheduler.schedule(kIdleLifetimeMs, [this, raw] { _drop(raw); })});
}

void IdleConnectionPool::clear()
{
    for (Entry &entry : std::exchange(_entries, {}))
        _close(std::move(entry.socket));
}

void IdleConnectionPool::_drop(QSslSocket *socket)
{
    const auto it = std::find_if(_entries.begin(), _entries.end(),
        [socket](const Entry &entry) { return entry.socket.get() == socket; });
    if (it == _entries.end())
        return;
    SslSocketPtr dropped = std::move(it->socket);
    _entries.erase(it);
    _close(std::move(dropped));
}

} // namespace paxlume
