#pragma once

// Certificate pinning for every TLS connection between devices (the peer API client and server,
// the control channel). Peers' certificates are self-signed, so chain validation plays no part:
// the only check is that the lower-case hexadecimal SHA-256 of the peer's DER certificate equals
// the fingerprint we expect, done as soon as the handshake ends and before a single byte of ours
// (a request, a token, a hello line) is written.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>

#include <memory>
#include <optional>

namespace paxlume {

class SyncException;

// unique_ptr deleter for QObjects that may be inside one of their own signal emissions.
struct DeleteLater {
    void operator()(QObject *object) const
    {
        if (object)
            object->deleteLater();
    }
};
using SslSocketPtr = std::unique_ptr<QSslSocket, DeleteLater>;

// 64 lower-case hexadecimal digits of the SHA-256 of the certificate's DER encoding; "" for a
// null certificate.
QString certificateFingerprint(const QSslCertificate &certificate);

// Exact comparison; an empty expectation matches nothing.
bool fingerprintMatches(const QString &actual, const QString &expected);

// The cipher suites of every connection, client and server: all of TLS 1.3's, and of TLS 1.2
// only those with ECDHE key exchange and an AEAD cipher (AES-GCM, ChaCha20-Poly1305), so that
// every session has forward secrecy; static-RSA and CBC suites are never negotiated. Our own
// peers negotiate TLS 1.3.
QList<QSslCipher> forwardSecretCiphers();

// Client side: no CA, no chain or host-name verification (the pin replaces them), TLS 1.2 or
// later with forwardSecretCiphers().
QSslConfiguration pinnedClientConfiguration();

// Server side from the device's certificate PEM and unencrypted PKCS#8 key PEM; no client
// certificate asked for; TLS 1.2 or later with forwardSecretCiphers(). nullopt when either PEM
// does not load.
std::optional<QSslConfiguration> serverTlsConfiguration(
    const QString &certificatePem, const QString &privateKeyPem);

enum class PinCheck { match, mismatch, noCertificate };

// The outcome for a socket whose handshake has just finished.
PinCheck checkPeerPin(const QSslSocket &socket, const QString &expectedFingerprint);

// Opens a TLS connection and checks the pin the moment the handshake ends. The caller owns the
// time bound: it arms its own timer and calls abort() when it fires. Exactly one of connected()
// or failed() is emitted, never from inside start(); after either, the connector does nothing
// more. On connected() the caller takes the socket with takeSocket(); nothing has been written
// to it.
//
// Failures: a connection that cannot be opened or breaks before TLS starts is a
// SyncSocketException; a handshake that fails, a peer that goes away during the handshake and a
// pin mismatch are TlsHandshakeException with one of the two fixed texts.
class PinnedTlsConnector : public QObject {
    Q_OBJECT

public:
    explicit PinnedTlsConnector(QObject *parent = nullptr);
    ~PinnedTlsConnector() override;

    void start(const QString &host, quint16 port, const QString &expectedFingerprint);
    // Drops the connection attempt at once; emits nothing.
    void abort();

    // True once TCP is connected (the handshake may still be running).
    bool tcpConnected() const { return _tcpConnected; }
    SslSocketPtr takeSocket();
    std::shared_ptr<const SyncException> failure() const { return _failure; }

Q_SIGNALS:
    void connected();
    void failed();

private:
    void _onEncrypted();
    void _onError(QAbstractSocket::SocketError error);
    void _fail(std::shared_ptr<const SyncException> failure);
    // Cuts the socket loose: no more signals from it, its connection aborted, deleted later.
    void _dropSocket();

    QPointer<QSslSocket> _socket;
    QString _expectedFingerprint;
    QString _host;
    quint16 _port = 0;
    bool _tcpConnected = false;
    bool _done = false;
    std::shared_ptr<const SyncException> _failure;
};

} // namespace paxlume
