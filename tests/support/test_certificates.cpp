#include "support/test_certificates.h"

#include <QCryptographicHash>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <stdexcept>

namespace paxlume::test {

namespace {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T *pointer) const
    {
        Free(pointer);
    }
};

using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

QByteArray bioText(BIO *bio)
{
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return QByteArray(data, qsizetype(length));
}

void check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(what);
}

TestCertificate makeCertificate(int index)
{
    Key key(EVP_RSA_gen(2048));
    check(key != nullptr, "RSA key generation failed");

    Certificate certificate(X509_new());
    check(certificate != nullptr, "X509_new failed");
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1000 + index);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 365);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME *name = X509_get_subject_name(certificate.get());
    const QByteArray commonName = "test-device-" + QByteArray::number(index);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(commonName.constData()), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Paxlume"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "X509_sign failed");

    Bio certificateBio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(certificateBio.get(), certificate.get()) == 1, "PEM write failed");
    Bio keyBio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                   nullptr)
              == 1,
          "key PEM write failed");

    unsigned char *der = nullptr;
    const int derLength = i2d_X509(certificate.get(), &der);
    check(derLength > 0, "DER encoding failed");
    const QByteArray derBytes(reinterpret_cast<const char *>(der), derLength);
    OPENSSL_free(der);

    TestCertificate result;
    result.certificatePem = QString::fromLatin1(bioText(certificateBio.get()));
    result.privateKeyPem = QString::fromLatin1(bioText(keyBio.get()));
    result.fingerprint = QString::fromLatin1(
        QCryptographicHash::hash(derBytes, QCryptographicHash::Sha256).toHex());
    return result;
}

} // namespace

const TestCertificate &testCertificate(int index)
{
    static std::map<int, TestCertificate> made;
    auto it = made.find(index);
    if (it == made.end())
        it = made.emplace(index, makeCertificate(index)).first;
    return it->second;
}

} // namespace paxlume::test
