#pragma once

// One Paxlume per user. The first start listens on a local socket in the user's runtime folder
// ($XDG_RUNTIME_DIR); a later start hands its request (files, links, or "show the window") to it
// over that socket and ends. A lock file is held while a start decides, so two starts at once
// give one instance, and a socket left by a crashed instance (connection refused) is taken over.
//
// The socket takes one JSON line per connection, only from the same user (SO_PEERCRED), of at
// most 4 MiB (a full command line is about 2 MiB), sent within 5 s; a few connections at once.

#include "host/single_instance/launch_request.h"

#include <QHash>
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <sys/types.h>

class QLocalSocket;

namespace paxlume::host {

struct SingleInstanceOptions {
    qint64 maxMessageBytes = 4LL * 1024 * 1024;
    std::chrono::milliseconds messageTimeout {5000};
    int maxConnections = 4;
    // The user id of the process at the other end of a connection; SO_PEERCRED when empty.
    std::function<std::optional<uid_t>(qintptr socketDescriptor)> peerUid;
};

class SingleInstanceServer : public QObject {
    Q_OBJECT

public:
    explicit SingleInstanceServer(SingleInstanceOptions options = {}, QObject *parent = nullptr);
    ~SingleInstanceServer() override;

    // Listens on `socketPath`, readable and writable by this user only.
    bool listen(const QString &socketPath);
    QString socketPath() const { return _server.fullServerName(); }
    int connectionCount() const { return static_cast<int>(_connections.size()); }

    static std::optional<uid_t> peerCredentialsUid(qintptr socketDescriptor);

Q_SIGNALS:
    // After the sender got its answer.
    void requestReceived(const paxlume::host::LaunchRequest &request);

private:
    struct Connection;
    void _accept();
    void _read(QLocalSocket *socket);
    void _drop(QLocalSocket *socket);

    SingleInstanceOptions _options;
    QLocalServer _server;
    QHash<QLocalSocket *, std::shared_ptr<Connection>> _connections;
};

struct SingleInstanceClaim {
    enum class Outcome {
        // This process is the instance; `server` listens.
        primary,
        // The running instance took the request.
        forwarded,
        // Neither: `error` says why.
        failed,
    };
    Outcome outcome = Outcome::failed;
    std::unique_ptr<SingleInstanceServer> server;
    QString error;
};

// Where the lock and the socket live: the user's runtime folder.
QString defaultRuntimeFolder();

// Decides, before the event loop runs (it waits, bounded, on the lock and the socket): hands
// `request` to a running instance, or becomes the instance.
SingleInstanceClaim claimSingleInstance(
    const QString &runtimeFolder, const LaunchRequest &request, SingleInstanceOptions options = {});

} // namespace paxlume::host
