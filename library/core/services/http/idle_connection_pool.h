#pragma once

// Pinned TLS connections kept open between requests to the same peer, so that a run of requests
// (a batch of file downloads) pays the TCP and TLS handshakes once instead of once per request.
//
// A connection is kept under its key: the address, the port and the certificate fingerprint that
// was checked when it was opened, so a connection is only ever reused for the pin it was checked
// against. A kept connection is closed when it has been idle for the idle lifetime (well below
// the peer server's own idle time-out), when the peer closes it, when anything arrives on it
// while nobody asked (an idle HTTP connection has nothing to say), and by clear().

#include "core/async/scheduler.h"
#include "core/services/http/tls_pinning.h"

#include <QString>

#include <vector>

namespace paxlume {

class IdleConnectionPool {
public:
    static constexpr qint64 kIdleLifetimeMs = 5'000;
    static constexpr int kMaxPerKey = 4;
    static constexpr int kMaxTotal = 16;

    explicit IdleConnectionPool(Scheduler &scheduler);
    ~IdleConnectionPool();
    IdleConnectionPool(const IdleConnectionPool &) = delete;
    IdleConnectionPool &operator=(const IdleConnectionPool &) = delete;

    static QString key(const QString &host, quint16 port, const QString &fingerprint);

    // The most recently kept connection under `key` that is still open and quiet, or null.
    SslSocketPtr take(const QString &key);
    // Keeps an open, encrypted connection with nothing unread; anything else is closed. Over
    // the limits, the longest idle connection goes.
    void keep(const QString &key, SslSocketPtr socket);
    // Closes every kept connection.
    void clear();
    int size() const { return int(_entries.size()); }

private:
    struct Entry {
        QString key;
        SslSocketPtr socket;
        TimerHandle expiry;
    };

    void _drop(QSslSocket *socket);
    static bool _usable(const QSslSocket &socket);
    static void _close(SslSocketPtr socket);

    Scheduler &_scheduler;
    // Oldest first.
    std::vector<Entry> _entries;
};

} // namespace paxlume
