/*
 * Opens TLS connections whose peer is judged by its certificate's fingerprint instead of a
 * certificate chain, and builds the TLS settings for both ends. PinnedTlsConnector::start()
 * creates the socket, whose signals lead to _onEncrypted() or _onError(); these check the pin or
 * classify the failure, set _done and queue one signal. After connected, the owner collects the
 * socket with takeSocket(); after a failure the socket is already gone and _failure holds the
 * reason.
 */
#include "core/services/http/tls_pinning.h"

#include "core/services/crypto_utils.h"
#include "core/services/sync_exceptions.h"

#include <QSslKey>

namespace paxlume {

namespace {

// Handshake failures whose text names this reason come from a peer whose certificate cannot
// be parsed at all; its owner has to regenerate the identity.
constexpr QLatin1StringView kUnparsableLeafCertificate("CANNOT_PARSE_LEAF_CERT");

// Emits from the event loop, not from inside the socket's own signal, so a receiver may delete the
// connector without pulling it from under a running handler. If the target is destroyed first, Qt
// discards the queued call.
void emitQueued(QObject *target, void (PinnedTlsConnector::*signal)())
{
    QMetaObject::invokeMethod(
        target,
        [target, signal] {
            Q_EMIT(static_cast<PinnedTlsConnector *>(target)->*signal)
            ();
        },
        Qt::QueuedConnection);
}

bool isForwardSecretAead(const QSslCipher &cipher)
{
    if (cipher.protocol() == QSsl::TlsV1_3)
        return true;
    const QString encryption = cipher.encryptionMethod();
    // Qt reports the ephemeral ECDHE exchange as "ECDH". ECDHE-RSA-AES128-GCM-SHA256 therefore
    // passes, while ECDHE-RSA-AES128-SHA256, a CBC suite, does not.
    return cipher.protocol() == QSsl::TlsV1_2 && cipher.keyExchangeMethod() == u"ECDH"
        && (encryption.contains(u"GCM") || encryption.contains(u"CHACHA20"));
}

// The protocol versions and cipher suites that every configuration of ours uses.
void restrictToForwardSecrecy(QSslConfiguration &configuration)
{
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setCiphers(forwardSecretCiphers());
}

} // namespace

QList<QSslCipher> forwardSecretCiphers()
{
    // Filtered once, on first use, and kept in the order in which the TLS backend lists the
    // suites.
    static const QList<QSslCipher> ciphers = [] {
        QList<QSslCipher> chosen;
        for (const auto &cipher : QSslConfiguration::supportedCiphers()) {
            if (isForwardSecretAead(cipher))
                chosen.append(cipher);
        }
        return chosen;
    }();
    return ciphers;
}

QString certificateFingerprint(const QSslCertificate &certificate)
{
    if (certificate.isNull())
        return {};
    // The hash covers the DER encoding, so line breaks or extra text in a PEM file do not change
    // the fingerprint.
    return CryptoUtils::sha256Hex(certificate.toDer());
}

bool fingerprintMatches(const QString &actual, const QString &expected)
{
    // A missing certificate yields an empty fingerprint; without the first test it would match an
    // empty pin. The comparison is exact, so a stored pin must be written just as sha256Hex()
    // writes it.
    return !expected.isEmpty() && actual == expected;
}

QSslConfiguration pinnedClientConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The handshake succeeds with any certificate here, so whoever uses this configuration must
    // call checkPeerPin() before sending or trusting anything.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setCaCertificates({});
    restrictToForwardSecrecy(configuration);
    return configuration;
}

std::optional<QSslConfiguration> serverTlsConfiguration(
    const QString &certificatePem, const QString &privateKeyPem)
{
    const QList<QSslCertificate> chain
        = QSslCertificate::fromData(certificatePem.toUtf8(), QSsl::Pem);
    // Only an RSA key in PEM form is read; another kind gives a null key and so nullopt.
    const QSslKey key(privateKeyPem.toUtf8(), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    if (chain.isEmpty() || chain.first().isNull() || key.isNull())
        return std::nullopt;

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Qt takes the first certificate as the server's own, so the PEM text must begin with it and
    // continue with any intermediates.
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    restrictToForwardSecrecy(configuration);
    return configuration;
}

PinCheck checkPeerPin(const QSslSocket &socket, const QString &expectedFingerprint)
{
    const QSslCertificate certificate = socket.peerCertificate();
    if (certificate.isNull())
        return PinCheck::noCertificate;
    return fingerprintMatches(certificateFingerprint(certificate), expectedFingerprint)
        ? PinCheck::match
        : PinCheck::mismatch;
}

PinnedTlsConnector::PinnedTlsConnector(QObject *parent)
    : QObject(parent)
{
}

PinnedTlsConnector::~PinnedTlsConnector()
{
    _dropSocket();
}

// One connector serves one attempt: _done is not reset here, and once it is set both handlers
// ignore whatever the socket reports.
void PinnedTlsConnector::start(
    const QString &host, quint16 port, const QString &expectedFingerprint)
{
    _host = host;
    _port = port;
    _expectedFingerprint = expectedFingerprint;

    auto *socket = new QSslSocket(this);
    _socket = socket;
    socket->setSslConfiguration(pinnedClientConfiguration());
    // Qt emits connected before the handshake starts, which lets _onError() tell an unreachable
    // host from a failed handshake.
    connect(socket, &QSslSocket::connected, this, [this] { _tcpConnected = true; });
    connect(socket, &QSslSocket::encrypted, this, &PinnedTlsConnector::_onEncrypted);
    connect(socket, &QAbstractSocket::errorOccurred, this, &PinnedTlsConnector::_onError);
    // Verification is off, so Qt reports no certificate errors; should a backend still report
    // some, the pin decides, not the chain.
    connect(socket, &QSslSocket::sslErrors, socket,
        [socket](const QList<QSslError> &) { socket->ignoreSslErrors(); });
    socket->connectToHostEncrypted(host, port);
}

// Queues no signal of its own. If connected was queued just before, it still arrives, and
// takeSocket() then returns null.
void PinnedTlsConnector::abort()
{
    _done = true;
    _dropSocket();
}

SslSocketPtr PinnedTlsConnector::takeSocket()
{
    if (!_socket)
        return {};
    QSslSocket *socket = _socket;
    _socket = nullptr;
    // Cuts the connector's handlers and the parent link, so that destroying the connector no
    // longer touches the socket; the returned pointer is its owner from here on. A second call
    // returns null.
    socket->disconnect(this);
    socket->setParent(nullptr);
    return SslSocketPtr(socket);
}

void PinnedTlsConnector::_onEncrypted()
{
    if (_done || !_socket)
        return;
    switch (checkPeerPin(*_socket, _expectedFingerprint)) {
    case PinCheck::match:
        // Set before the signal is queued, so an error that arrives before the owner takes the
        // socket cannot queue failed after connected.
        _done = true;
        emitQueued(this, &PinnedTlsConnector::connected);
        return;
    case PinCheck::mismatch:
        // The flag is true for this case alone: the peer did present a certificate, but not the
        // pinned one.
        _fail(std::make_shared<TlsHandshakeException>(
            QString(TlsHandshakeException::kHandshakeFailedText), true));
        return;
    case PinCheck::noCertificate:
        _fail(std::make_shared<TlsHandshakeException>(
            QString(TlsHandshakeException::kHandshakeFailedText), false));
        return;
    }
}

void PinnedTlsConnector::_onError(QAbstractSocket::SocketError error)
{
    if (_done || !_socket)
        return;
    // Read first, because _fail() drops the socket and its text with it.
    const QString description = _socket->errorString();
    // A refused connection ends here as a socket error with address and port; a reset after TCP
    // was up falls through to the handshake failure below.
    if (!_tcpConnected && error != QAbstractSocket::SslHandshakeFailedError) {
        _fail(std::make_shared<SyncSocketException>(
            QStringLiteral("%1, address = %2, port = %3")
                .arg(description, _host, QString::number(_port))));
        return;
    }
    // Anything between TCP and the end of the handshake is a failed handshake, a peer that
    // closed or reset mid-way included.
    const bool unparsable = description.contains(kUnparsableLeafCertificate);
    _fail(std::make_shared<TlsHandshakeException>(unparsable
            ? QString(TlsHandshakeException::kUnreadableCertificateText)
            : QString(TlsHandshakeException::kHandshakeFailedText),
        false));
}

void PinnedTlsConnector::_dropSocket()
{
    if (!_socket)
        return;
    // The order matters: abort() can emit signals at once, which would re-enter the handlers.
    // Deletion is deferred because this may run inside a signal of that same socket.
    _socket->disconnect(this);
    _socket->abort();
    _socket->deleteLater();
    _socket = nullptr;
}

void PinnedTlsConnector::_fail(std::shared_ptr<const SyncException> failure)
{
    // Stored before the signal is queued, so the reason is in place when a receiver of failed asks
    // for it.
    _failure = std::move(failure);
    _done = true;
    _dropSocket();
    emitQueued(this, &PinnedTlsConnector::failed);
}

} // namespace paxlume
