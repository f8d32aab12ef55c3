#pragma once

// Stand-ins for the peer API until the pinned HTTPS client and server drive the test host:
// a plain-HTTP GET /identity server and a verifier that asks it. They run only inside test
// namespaces, on test addresses.

#include "core/domain/entities/discovered_peer.h"
#include "core/domain/json/json_codec.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QTcpServer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace paxlume::testhost {

class StandInIdentityServer : public QObject {
public:
    // Answers GET /identity with the given JSON object.
    bool listen(quint16 port);
    quint16 port() const { return _server.serverPort(); }
    void setIdentity(Json identity) { _identity = std::move(identity); }

private:
    void _onNewConnection();

    QTcpServer _server;
    Json _identity = Json::object();
};

class StandInIdentityVerifier : public QObject {
public:
    using Report = std::function<void(
        const DiscoveredPeer &candidate, bool verified, const QString &detail)>;

    explicit StandInIdentityVerifier(Report report);

    // The candidate with the answered identity's name, platform and fingerprints when the
    // answer names the candidate's device id; none otherwise.
    QCoro::Task<std::optional<DiscoveredPeer>> verify(DiscoveredPeer candidate);

private:
    QNetworkAccessManager _network;
    Report _report;
};

} // namespace paxlume::testhost
