#pragma once

// Stand-ins for the pinned TLS helpers of the peer network while they are being written.

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

#include <stdexcept>

namespace paxlume::control_shim {

// Lower-case hexadecimal SHA-256 of the certificate's DER bytes.
inline QString certificateFingerprint(const QSslCertificate &certificate)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256).toHex());
}

// The peer's certificate is checked by its fingerprint alone, after the handshake.
inline QSslConfiguration pinnedClientConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setCaCertificates({});
    return configuration;
}

// No client certificate is asked for: inbound peers authenticate with their hello.
inline QSslConfiguration serverConfiguration(const QString &certificatePem,
                                             const QString &privateKeyPem)
{
    const QSslCertificate certificate(certificatePem.toUtf8(), QSsl::Pem);
    const QSslKey key(privateKeyPem.toUtf8(), QSsl::Rsa, QSsl::Pem);
    if (certificate.isNull() || key.isNull())
        throw std::runtime_error("The TLS certificate or private key cannot be read");
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setCaCertificates({});
    return configuration;
}

} // namespace paxlume::control_shim
