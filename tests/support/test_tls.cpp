/*
 * Builds a self-signed certificate in memory with OpenSSL, then exports it with its key as PEM and
 * hashes its DER form. The signature covers the certificate's fields, so they must all be set
 * before X509_sign().
 */
#include "support/test_tls.h"

#include <QCryptographicHash>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace paxlume::test {

namespace {

// The deleter is a stateless lambda type, so no function pointer is stored.
template <class T, void (*Free)(T *)>
using Owned = std::unique_ptr<T, decltype([](T *value) { Free(value); })>;

QString readBio(BIO *bio)
{
    // The BIO keeps ownership of this buffer; fromLatin1 copies it.
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QString::fromLatin1(data, qsizetype(size));
}

} // namespace

TestTlsMaterial makeTestTlsMaterial(const QString &commonName)
{
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_RSA_gen(2048));
    Owned<X509, X509_free> certificate(X509_new());
    if (!key || !certificate)
        throw std::runtime_error("key generation failed");
    // The stored version counts from zero, so 2 means X.509 v3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Valid from 60 seconds ago until 365 days ahead, so it is usable immediately.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 365);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME *name = X509_get_subject_name(certificate.get());
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn.constData()), -1, -1, 0);
    // Issuer equals subject, as self-signing requires.
    X509_set_issuer_name(certificate.get(), name);
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0)
        throw std::runtime_error("signing failed");

    Owned<BIO, BIO_free_all> certificateBio(BIO_new(BIO_s_mem()));
    Owned<BIO, BIO_free_all> keyBio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(certificateBio.get(), certificate.get());
    PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);

    // Starting from null makes i2d_X509 allocate the buffer, which is freed once QByteArray has
    // copied it.
    unsigned char *der = nullptr;
    const int derSize = i2d_X509(certificate.get(), &der);
    const QByteArray derBytes(reinterpret_cast<const char *>(der), derSize);
    OPENSSL_free(der);

    return TestTlsMaterial{
        readBio(certificateBio.get()), readBio(keyBio.get()),
        QString::fromLatin1(QCryptographicHash::hash(derBytes, QCryptographicHash::Sha256).toHex())};
}

} // namespace paxlume::test
