#pragma once

#include <QString>

namespace paxlume::test {

// A self-signed RSA certificate and its unencrypted PKCS#8 key, both PEM, for TLS on loopback.
struct TestTlsMaterial {
    QString certificatePem;
    QString privateKeyPem;
    QString fingerprint; // lower-case hexadecimal SHA-256 of the certificate's DER
};

// A new key and certificate whose common name is `commonName`.
TestTlsMaterial makeTestTlsMaterial(const QString &commonName);

} // namespace paxlume::test
