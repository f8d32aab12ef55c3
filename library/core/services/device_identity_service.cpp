/*
 * Loads the device's identity and TLS material, or makes and stores new material when the stored
 * set fails a check. ensureIdentity() reads the store and lets unusableReason() judge the result;
 * on a failure the path runs through generateIdentityBundle() to key generation, certificate
 * building and PEM encoding. One RSA key both fills and signs the certificate, and the fingerprint
 * is taken from the finished certificate text. OpenSSL failures while making material become
 * TlsMaterialError, whereas stored text that does not parse merely counts as unusable.
 */
#include "core/services/device_identity_service.h"
#include "core/logging.h"

#include "core/services/crypto_utils.h"
#include "core/services/http/openssl_handle.h"
#include "core/services/platform_profile.h"

#include <QDateTime>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>

namespace paxlume {

namespace {

constexpr QLatin1StringView kOrganizationName {"Paxlume"};
constexpr qint64 kSecondsPerDay = 86'400;

// Raises the failed step together with OpenSSL's reason and empties OpenSSL's error queue, so
// that a later, unrelated check does not report this failure.
[[noreturn]] void throwTlsError(const char *step)
{
    std::string message = std::string("TLS material: ") + step + " failed";
    // Peeking leaves the queue as it is until ERR_clear_error() below. With no queued error, as
    // when one of our own range checks fails, the message ends after "failed".
    if (const unsigned long code = ERR_peek_last_error(); code != 0) {
        char reason[256] = {};
        ERR_error_string_n(code, reason, sizeof reason);
        message += std::string(": ") + reason;
    }
    ERR_clear_error();
    throw TlsMaterialError(message);
}

void check(bool ok, const char *step)
{
    if (!ok) {
        throwTlsError(step);
    }
}

// Key texts are secret: the DER copy is wiped once it has been turned into text.
struct WipedBytes {
    // Must be the sole owner of its buffer. QByteArray is implicitly shared, so data() on a shared
    // one would detach, and the destructor would wipe the new copy instead of the original.
    QByteArray bytes;
    ~WipedBytes()
    {
        if (!bytes.isEmpty()) {
            OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
        }
    }
};

// PEM text: begin line, line feed, the Base64 body in lines of 64 characters joined by
// `separator`, line feed, end line, and no line break after the end line. The certificate
// joins its body lines with CR LF and the key with LF; peers and stored data use both layouts.
QString pemText(QLatin1StringView label, const QByteArray &der, QLatin1StringView separator)
{
    WipedBytes base64 {der.toBase64()};
    QString text = QLatin1StringView("-----BEGIN ") + label + QLatin1StringView("-----\n");
    // Example: 100 bytes of DER give 136 Base64 characters, written from offsets 0, 64 and 128 as
    // lines of 64, 64 and 8. The separator goes before each line but the first, so none trails the
    // body.
    for (qsizetype offset = 0; offset < base64.bytes.size(); offset += 64) {
        if (offset > 0) {
            text += separator;
        }
        text += QLatin1StringView(base64.bytes.constData() + offset,
            std::min<qsizetype>(64, base64.bytes.size() - offset));
    }
    text += QLatin1StringView("\n-----END ") + label + QLatin1StringView("-----");
    return text;
}

// The context must be initialised for key generation before the size and exponent can be set, and
// both must be set before EVP_PKEY_generate().
PkeyHandle generateRsaKey()
{
    PkeyContextHandle context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    check(context != nullptr, "RSA context");
    check(EVP_PKEY_keygen_init(context.get()) > 0, "RSA key generation set-up");
    check(EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), DeviceIdentityService::kRsaKeyBits) > 0,
        "RSA key size");
    BignumHandle exponent(BN_new());
    check(exponent != nullptr && BN_set_word(exponent.get(), RSA_F4) == 1, "RSA exponent");
    // The "set1" form copies the exponent, so the handle here still owns and frees its own number.
    check(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) > 0, "RSA exponent");
    EVP_PKEY *key = nullptr;
    check(EVP_PKEY_generate(context.get(), &key) > 0, "RSA key generation");
    return PkeyHandle(key);
}

// Unencrypted PKCS#8 PrivateKeyInfo.
QString privateKeyPemText(EVP_PKEY *key)
{
    Pkcs8Handle info(EVP_PKEY2PKCS8(key));
    check(info != nullptr, "private key encoding");
    unsigned char *der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
    // Must precede the copy: a failed encoding returns a length that is not positive, which may
    // not be used as a size.
    check(length > 0, "private key encoding");
    WipedBytes bytes {QByteArray(reinterpret_cast<const char *>(der), length)};
    // OpenSSL allocated this buffer and it holds the plain key, so it is wiped as well as freed.
    OPENSSL_clear_free(der, size_t(length));
    return pemText(QLatin1StringView("PRIVATE KEY"), bytes.bytes, QLatin1StringView("\n"));
}

QByteArray certificateDer(X509 *certificate)
{
    unsigned char *der = nullptr;
    const int length = i2d_X509(certificate, &der);
    check(length > 0, "certificate encoding");
    QByteArray bytes(reinterpret_cast<const char *>(der), length);
    // OpenSSL allocated the buffer, so its own function must free it. A certificate is public and
    // needs no wiping.
    OPENSSL_free(der);
    return bytes;
}

// PrintableString holds only these characters; any other value is written as UTF8String.
bool isPrintableString(const QString &value)
{
    static const QLatin1StringView punctuation(" '()+,-./:=?");
    return std::all_of(value.cbegin(), value.cend(), [](QChar c) {
        // The test below 0x80 must come before the narrowing to char: U+012B would otherwise be
        // cut to 0x2B and pass as "+".
        const char16_t u = c.unicode();
        return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')
            || (u < 0x80 && punctuation.contains(QLatin1Char(char(u))));
    });
}

void addNameEntry(X509_NAME *name, int nid, const QString &value)
{
    const QByteArray bytes = value.toUtf8();
    // A UUID has only hexadecimal digits and hyphens and becomes a PrintableString; an id with an
    // underscore becomes a UTF8String. The chosen type is part of the signed bytes.
    const int type = isPrintableString(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    // loc -1 and set 0: every attribute in a relative distinguished name of its own, in order.
    check(X509_NAME_add_entry_by_NID(name, nid, type,
              reinterpret_cast<const unsigned char *>(bytes.constData()), int(bytes.size()), -1, 0)
            == 1,
        "certificate subject");
}

X509Handle buildCertificate(
    EVP_PKEY *key, const QString &deviceId, const QString &serialDecimal, qint64 notBeforeSecs)
{
    X509Handle certificate(X509_new());
    check(certificate != nullptr, "certificate allocation");
    check(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "certificate version");

    BIGNUM *serialRaw = nullptr;
    const QByteArray serialText = serialDecimal.toLatin1();
    // BN_dec2bn() returns how many characters it consumed, so comparing with the length rejects
    // trailing text: "12x" gives 2, not 3.
    check(BN_dec2bn(&serialRaw, serialText.constData()) == int(serialText.size()),
        "certificate serial number");
    BignumHandle serial(serialRaw);
    // 18446744073709551615 needs exactly 64 bits and passes; one more needs 65 and fails. A minus
    // sign counts as consumed above, so "-5" is refused only here.
    check(BN_num_bits(serial.get()) <= 64 && !BN_is_negative(serial.get()),
        "certificate serial number range");
    Asn1IntegerHandle serialInteger(BN_to_ASN1_INTEGER(serial.get(), nullptr));
    check(serialInteger != nullptr
            && X509_set_serialNumber(certificate.get(), serialInteger.get()) == 1,
        "certificate serial number");

    // UTCTime up to 2049 and GeneralizedTime from 2050 on, as X.509 requires: a two-digit
    // year of 50 or more reads as 19xx.
    const time_t notBefore = time_t(notBeforeSecs);
    // 3650 days of 86,400 seconds are 315,360,000 seconds. Leap days are not added, so the end
    // falls a few days short of ten calendar years.
    const time_t notAfter
        = time_t(notBeforeSecs + DeviceIdentityService::kCertificateValidityDays * kSecondsPerDay);
    check(ASN1_TIME_set(X509_getm_notBefore(certificate.get()), notBefore) != nullptr,
        "certificate validity");
    check(ASN1_TIME_set(X509_getm_notAfter(certificate.get()), notAfter) != nullptr,
        "certificate validity");

    // The same name serves as subject and issuer, which is what a self-signed certificate needs.
    // Both setters copy it, so the handle still frees its own.
    X509NameHandle name(X509_NAME_new());
    check(name != nullptr, "certificate subject");
    addNameEntry(name.get(), NID_commonName, deviceId);
    addNameEntry(name.get(), NID_organizationName, kOrganizationName);
    check(X509_set_subject_name(certificate.get(), name.get()) == 1, "certificate subject");
    check(X509_set_issuer_name(certificate.get(), name.get()) == 1, "certificate issuer");

    check(X509_set_pubkey(certificate.get(), key) == 1, "certificate public key");
    // Signing comes last because the signature covers the serial number, validity, names and
    // public key; changing one afterwards would invalidate it.
    check(X509_sign(certificate.get(), key, EVP_sha256()) > 0, "certificate signature");
    return certificate;
}

// Stored PEM may use any mix of CR and LF.
QByteArray normalisedPem(const QString &pemText)
{
    QString text = pemText;
    // Pairs go first. Replacing single CRs first would turn each CR LF into two line feeds and put
    // blank lines inside the PEM body.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    return text.toUtf8();
}

// A stored key is never encrypted; the callback refuses any pass phrase instead of letting
// OpenSSL prompt on the terminal.
int refusePassphrase(char *, int, int, void *)
{
    return 0;
}

X509Handle parseCertificate(const QString &pemText)
{
    const QByteArray bytes = normalisedPem(pemText);
    // The BIO reads straight from this array without copying it, so the array must outlive the
    // BIO. Declaration order ensures that, as locals are destroyed in reverse.
    BioHandle bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
    if (!bio) {
        return {};
    }
    X509Handle certificate(PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr));
    // Unparsable text is reported by the empty handle alone; its errors must not linger in the
    // queue for a later throwTlsError() to pick up.
    ERR_clear_error();
    return certificate;
}

PkeyHandle parsePrivateKey(const QString &pemText)
{
    // The normalised copy holds the key in plain form, hence the wiping wrapper. It is declared
    // before the BIO that reads from it, so the wipe happens after the BIO is gone.
    WipedBytes bytes {normalisedPem(pemText)};
    BioHandle bio(BIO_new_mem_buf(bytes.bytes.constData(), int(bytes.bytes.size())));
    if (!bio) {
        return {};
    }
    PkeyHandle key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr));
    ERR_clear_error();
    return key;
}

QString textOrEmpty(const std::optional<QString> &value)
{
    return value.value_or(QString());
}

// Why stored material cannot be reused, or nullptr when it can. The reasons name no values.
const char *unusableReason(const std::optional<DeviceIdentity> &stored,
    const std::optional<QString> &certificatePem, const std::optional<QString> &privateKeyPem,
    std::optional<qint64> version)
{
    if (!stored) {
        return "no identity stored";
    }
    // Absent and empty count alike. The checks further down dereference both optionals, so this
    // one has to stay ahead of them.
    if (textOrEmpty(certificatePem).isEmpty() || textOrEmpty(privateKeyPem).isEmpty()) {
        return "certificate or key missing";
    }
    // A missing version also compares unequal to the constant, so unversioned material is replaced
    // too.
    if (version != DeviceIdentityService::kTlsMaterialVersion) {
        return "material of another version";
    }
    if (stored->certFingerprint.isEmpty()
        || CryptoUtils::hashCertificatePem(*certificatePem) != stored->certFingerprint) {
        return "fingerprint does not match the certificate";
    }
    if (!DeviceIdentityService::isMatchingKeyPair(*certificatePem, *privateKeyPem)) {
        return "key does not parse or does not match the certificate";
    }
    return nullptr;
}

} // namespace

namespace device_identity_detail {

GeneratedTlsMaterials generateTlsMaterials(
    const QString &deviceId, const QString &serialDecimal, qint64 notBeforeSecs)
{
    const PkeyHandle key = generateRsaKey();
    QString privateKeyPem = privateKeyPemText(key.get());
    const X509Handle certificate
        = buildCertificate(key.get(), deviceId, serialDecimal, notBeforeSecs);
    QString certificatePem = pemText(QLatin1StringView("CERTIFICATE"),
        certificateDer(certificate.get()), QLatin1StringView("\r\n"));
    // Uses the same function as the check in unusableReason(), so the stored fingerprint matches
    // when the certificate is read back. It hashes the DER inside, so the CR LF line breaks do not
    // affect it.
    QString fingerprint = CryptoUtils::hashCertificatePem(certificatePem);
    return GeneratedTlsMaterials {
        std::move(certificatePem), std::move(privateKeyPem), std::move(fingerprint)};
}

} // namespace device_identity_detail

QString DeviceIdentityService::certificateSerialNumber(const QString &deviceId)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The random token keeps the seeds of two calls apart even when the device and the microsecond
    // are the same.
    const QString seed = deviceId + u':' + QString::number(micros) + u':' + CryptoUtils::token();
    const QString hash = CryptoUtils::hashText(seed);
    bool ok = false;
    // Sixteen hexadecimal digits are exactly 64 bits, so the conversion cannot overflow. A hash
    // starting "00000000000000ff" would give "255".
    const quint64 serial = hash.left(16).toULongLong(&ok, 16);
    Q_ASSERT(ok);
    return QString::number(serial);
}

GeneratedTlsMaterials DeviceIdentityService::generateTlsMaterials(const QString &deviceId)
{
    return device_identity_detail::generateTlsMaterials(
        deviceId, certificateSerialNumber(deviceId), QDateTime::currentSecsSinceEpoch());
}

DeviceIdentityBundle DeviceIdentityService::generateIdentityBundle(
    const QString &displayName, const std::optional<QString> &deviceId, const QString &platform)
{
    // The same id goes into the certificate's common name and the returned identity, so the two
    // agree.
    const QString id = deviceId ? *deviceId : CryptoUtils::eventId();
    GeneratedTlsMaterials materials = generateTlsMaterials(id);
    return DeviceIdentityBundle {
        DeviceIdentity {id, displayName, platform, materials.fingerprint, std::nullopt},
        std::move(materials.certificatePem), std::move(materials.privateKeyPem)};
}

bool DeviceIdentityService::isMatchingKeyPair(
    const QString &certificatePem, const QString &privateKeyPem)
{
    const X509Handle certificate = parseCertificate(certificatePem);
    const PkeyHandle key = parsePrivateKey(privateKeyPem);
    if (!certificate || !key) {
        return false;
    }
    // EVP_PKEY_eq() gives 1 for equal public parts, 0 for different ones and negative values when
    // it cannot compare, so only 1 counts. The certificate keeps ownership of the key that
    // X509_get0_pubkey() lends.
    const bool matches = EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), key.get()) == 1;
    ERR_clear_error();
    return matches;
}

QCoro::Task<DeviceIdentityBundle> DeviceIdentityService::ensureIdentity(IdentityStore *storage)
{
    const std::optional<DeviceIdentity> stored = co_await storage->readIdentity();
    const std::optional<QString> certificatePem = co_await storage->readTlsCertificatePem();
    const std::optional<QString> privateKeyPem = co_await storage->readTlsPrivateKeyPem();
    const std::optional<qint64> version = storage->readTlsMaterialVersion();

    const char *reason = unusableReason(stored, certificatePem, privateKeyPem, version);
    if (reason == nullptr) {
        // Reuse clears a leftover restore marker, but writes to the store only when there is one.
        if (storage->readAndroidRestoreMarker().has_value()) {
            co_await storage->saveAndroidRestoreMarker(std::nullopt);
        }
        co_return DeviceIdentityBundle {*stored, *certificatePem, *privateKeyPem};
    }

    qCInfo(lcIdentity, "Paxlume identity: making new TLS material (%s)", reason);
    // A stored identity keeps its id, name and platform as stored. An empty stored id is no
    // identity a peer could address, so it gets a fresh one like a new device.
    const DeviceIdentityBundle bundle = stored
        ? generateIdentityBundle(stored->displayName,
            stored->deviceId.isEmpty() ? std::nullopt : std::optional<QString>(stored->deviceId),
            stored->platform)
        : generateIdentityBundle(PlatformProfile::kDefaultDisplayName, std::nullopt,
            PlatformProfile::kLocalPlatformLabel);

    // New material always has a new fingerprint, so peers paired with the old one must pair
    // again.
    if (stored
        && (stored->deviceId != bundle.identity.deviceId
            || stored->certFingerprint != bundle.identity.certFingerprint)) {
        // Pairings go before the new material is saved. In the reverse order, a failure between
        // the steps would leave a consistent new identity that the next start reuses, with the old
        // pairings still stored.
        co_await storage->clearPairingData();
    }
    co_await storage->saveTlsMaterials(bundle.certificatePem, bundle.privateKeyPem);
    // The identity is saved after the material it describes. If this step fails, the next start
    // finds no identity or a fingerprint that does not match the new certificate, and makes new
    // material again.
    co_await storage->saveIdentity(bundle.identity);
    co_await storage->saveAndroidRestoreMarker(std::nullopt);
    co_return bundle;
}

} // namespace paxlume
