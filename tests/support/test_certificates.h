#pragma once

#include <QString>

namespace paxlume::test {

// A throwaway self-signed RSA certificate for TLS on loopback: the certificate PEM, the
// unencrypted PKCS#8 key PEM and the lower-case hex SHA-256 of the DER (the pin).
struct TestCertificate {
    QString certificatePem;
    QString privateKeyPem;
    QString fingerprint;
};

// Made once per process and index (RSA generation is slow); index 0 and 1 are two different
// identities.
const TestCertificate &testCertificate(int index = 0);

} // namespace paxlume::test
