#include "core/services/crypto_utils.h"
#include "core/services/device_identity_service.h"
#include "core/services/http/openssl_handle.h"
#include "core/services/platform_profile.h"

#include "support/async_test_support.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTest>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>

using namespace paxlume;
using namespace std::chrono_literals;

namespace {

// Generous: a new identity generates an RSA key, which may take a while on a loaded machine.
constexpr int kIdentityTimeoutMs = 60'000;

// An in-memory store that answers on a later turn of the event loop, as the real one does, and
// records the order of the writes.
class FakeIdentityStore final : public IdentityStore {
public:
    std::optional<DeviceIdentity> identity;
    std::optional<QString> certificatePem;
    std::optional<QString> privateKeyPem;
    std::optional<qint64> materialVersion;
    std::optional<QString> restoreMarker;
    QStringList writes;

    QCoro::Task<std::optional<DeviceIdentity>> readIdentity() override
    {
        co_await QCoro::sleepFor(0ms);
        co_return identity;
    }
    QCoro::Task<void> saveIdentity(DeviceIdentity value) override
    {
        co_await QCoro::sleepFor(0ms);
        writes.append(QStringLiteral("saveIdentity"));
        identity = std::move(value);
    }
    QCoro::Task<std::optional<QString>> readTlsCertificatePem() override
    {
        co_await QCoro::sleepFor(0ms);
        co_return certificatePem;
    }
    QCoro::Task<std::optional<QString>> readTlsPrivateKeyPem() override
    {
        co_await QCoro::sleepFor(0ms);
        co_return privateKeyPem;
    }
    std::optional<qint64> readTlsMaterialVersion() const override { return materialVersion; }
    QCoro::Task<void> saveTlsMaterials(QString certificate, QString privateKey) override
    {
        co_await QCoro::sleepFor(0ms);
        writes.append(QStringLiteral("saveTlsMaterials"));
        certificatePem = std::move(certificate);
        privateKeyPem = std::move(privateKey);
        materialVersion = DeviceIdentityService::kTlsMaterialVersion;
    }
    std::optional<QString> readAndroidRestoreMarker() const override { return restoreMarker; }
    QCoro::Task<void> saveAndroidRestoreMarker(std::optional<QString> marker) override
    {
        co_await QCoro::sleepFor(0ms);
        writes.append(marker ? QStringLiteral("saveAndroidRestoreMarker")
                             : QStringLiteral("removeAndroidRestoreMarker"));
        restoreMarker = std::move(marker);
    }
    QCoro::Task<void> clearPairingData() override
    {
        co_await QCoro::sleepFor(0ms);
        writes.append(QStringLiteral("clearPairingData"));
    }
};

// What a row stores before ensureIdentity runs.
struct StoredState {
    bool hasIdentity = false;
    QString deviceId;
    QString displayName;
    QString platform;
    QString fingerprint;
    std::optional<QString> accountFingerprint;
    std::optional<QString> certificatePem;
    std::optional<QString> privateKeyPem;
    std::optional<qint64> version;
    std::optional<QString> restoreMarker;
};

X509Handle readCertificate(const QString &pem)
{
    const QByteArray bytes = pem.toUtf8();
    BioHandle bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
    return X509Handle(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The Base64 body of a PEM text between its begin and end lines, as the lines it is made of.
QStringList bodyLines(const QString &pem, const QString &separator)
{
    const qsizetype start = pem.indexOf(u'\n') + 1;
    const qsizetype end = pem.lastIndexOf(u'\n');
    return pem.mid(start, end - start).split(separator);
}

QByteArray pemBody(const QString &pem)
{
    const qsizetype start = pem.indexOf(u'\n') + 1;
    const qsizetype end = pem.lastIndexOf(u'\n');
    return QByteArray::fromBase64(pem.mid(start, end - start).toLatin1());
}

QString nameEntryText(X509_NAME *name, int index, int *type)
{
    const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, index);
    const ASN1_STRING *data = X509_NAME_ENTRY_get_data(entry);
    *type = ASN1_STRING_type(data);
    return QString::fromUtf8(
        reinterpret_cast<const char *>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
}

void verifyNullParameters(const X509_ALGOR *algorithm, int expectedNid)
{
    const ASN1_OBJECT *object = nullptr;
    int parameterType = 0;
    const void *parameter = nullptr;
    X509_ALGOR_get0(&object, &parameterType, &parameter, algorithm);
    QCOMPARE(OBJ_obj2nid(object), expectedNid);
    QCOMPARE(parameterType, V_ASN1_NULL);
}

} // namespace

Q_DECLARE_METATYPE(StoredState)

class TestDeviceIdentity : public QObject {
    Q_OBJECT

    // Made once: key generation is the slow step.
    GeneratedTlsMaterials _storedMaterials;
    GeneratedTlsMaterials _otherMaterials;

private Q_SLOTS:
    void initTestCase()
    {
        _storedMaterials = DeviceIdentityService::generateTlsMaterials(QStringLiteral("stored-id"));
        _otherMaterials = DeviceIdentityService::generateTlsMaterials(QStringLiteral("stored-id"));
    }

    void ensureIdentity_data()
    {
        QTest::addColumn<StoredState>("stored");
        QTest::addColumn<bool>("reused");

        StoredState valid;
        valid.hasIdentity = true;
        valid.deviceId = QStringLiteral("stored-id");
        valid.displayName = QStringLiteral("Desk");
        valid.platform = QStringLiteral("Linux");
        valid.fingerprint = _storedMaterials.fingerprint;
        valid.accountFingerprint = QStringLiteral("acct-fp");
        valid.certificatePem = _storedMaterials.certificatePem;
        valid.privateKeyPem = _storedMaterials.privateKeyPem;
        valid.version = 5;

        QTest::newRow("nothing stored") << StoredState {} << false;
        QTest::newRow("version 5, consistent") << valid << true;

        StoredState withMarker = valid;
        withMarker.restoreMarker = QStringLiteral("marker");
        QTest::newRow("version 5 with a restore marker") << withMarker << true;

        StoredState lfCertificate = valid;
        lfCertificate.certificatePem->replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        QTest::newRow("version 5, certificate re-saved with line feeds") << lfCertificate << true;

        StoredState version4 = valid;
        version4.version = 4;
        QTest::newRow("version 4") << version4 << false;

        StoredState noVersion = valid;
        noVersion.version.reset();
        QTest::newRow("no version") << noVersion << false;

        StoredState upperFingerprint = valid;
        upperFingerprint.fingerprint = valid.fingerprint.toUpper();
        QTest::newRow("fingerprint differs in case") << upperFingerprint << false;

        StoredState emptyFingerprint = valid;
        emptyFingerprint.fingerprint.clear();
        QTest::newRow("fingerprint empty") << emptyFingerprint << false;

        StoredState noKey = valid;
        noKey.privateKeyPem.reset();
        QTest::newRow("key missing") << noKey << false;

        StoredState emptyCertificate = valid;
        emptyCertificate.certificatePem = QString();
        QTest::newRow("certificate empty") << emptyCertificate << false;

        StoredState otherKey = valid;
        otherKey.privateKeyPem = _otherMaterials.privateKeyPem;
        QTest::newRow("key not matching") << otherKey << false;

        StoredState brokenKey = valid;
        brokenKey.privateKeyPem
            = QStringLiteral("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----");
        QTest::newRow("key does not parse") << brokenKey << false;

        StoredState emptyName = version4;
        emptyName.displayName.clear();
        QTest::newRow("empty display name stays empty") << emptyName << false;
    }

    void ensureIdentity()
    {
        QFETCH(StoredState, stored);
        QFETCH(bool, reused);

        FakeIdentityStore store;
        if (stored.hasIdentity) {
            store.identity = DeviceIdentity {stored.deviceId, stored.displayName, stored.platform,
                stored.fingerprint, stored.accountFingerprint};
        }
        store.certificatePem = stored.certificatePem;
        store.privateKeyPem = stored.privateKeyPem;
        store.materialVersion = stored.version;
        store.restoreMarker = stored.restoreMarker;

        const auto outcome = test::observe(DeviceIdentityService::ensureIdentity(&store));
        QVERIFY(test::waitDone(outcome, kIdentityTimeoutMs));
        QVERIFY2(outcome->succeeded(), qPrintable(outcome->failureText()));
        const DeviceIdentityBundle bundle = *outcome->value;

        if (reused) {
            QCOMPARE(bundle.identity.deviceId, stored.deviceId);
            QCOMPARE(bundle.identity.certFingerprint, stored.fingerprint);
            QCOMPARE(bundle.identity.accountFingerprint, stored.accountFingerprint);
            QVERIFY(bundle.certificatePem == *stored.certificatePem);
            QVERIFY(bundle.privateKeyPem == *stored.privateKeyPem);
            const QStringList expected = stored.restoreMarker
                ? QStringList {QStringLiteral("removeAndroidRestoreMarker")}
                : QStringList {};
            QCOMPARE(store.writes, expected);
            return;
        }

        const DeviceIdentity &identity = bundle.identity;
        if (stored.hasIdentity) {
            QCOMPARE(identity.deviceId, stored.deviceId);
            QCOMPARE(identity.displayName, stored.displayName);
            QCOMPARE(identity.platform, stored.platform);
            QCOMPARE(store.writes,
                (QStringList {QStringLiteral("clearPairingData"),
                    QStringLiteral("saveTlsMaterials"), QStringLiteral("saveIdentity"),
                    QStringLiteral("removeAndroidRestoreMarker")}));
        } else {
            static const QRegularExpression uuid(QStringLiteral(
                "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
            QVERIFY(uuid.match(identity.deviceId).hasMatch());
            QCOMPARE(identity.displayName, QStringLiteral("Linux"));
            QCOMPARE(identity.platform, QStringLiteral("Linux"));
            QCOMPARE(store.writes,
                (QStringList {QStringLiteral("saveTlsMaterials"), QStringLiteral("saveIdentity"),
                    QStringLiteral("removeAndroidRestoreMarker")}));
        }
        QVERIFY(!identity.accountFingerprint.has_value());
        QCOMPARE(identity.certFingerprint, CryptoUtils::hashCertificatePem(bundle.certificatePem));
        QVERIFY(identity.certFingerprint != stored.fingerprint);
        QVERIFY(identity.certFingerprint != _storedMaterials.fingerprint);
        QVERIFY(
            DeviceIdentityService::isMatchingKeyPair(bundle.certificatePem, bundle.privateKeyPem));

        // What was saved is what the next start reuses.
        QVERIFY(store.identity.has_value());
        QCOMPARE(store.identity->certFingerprint, identity.certFingerprint);
        QVERIFY(store.certificatePem == bundle.certificatePem);
        QVERIFY(store.privateKeyPem == bundle.privateKeyPem);
        store.writes.clear();
        const auto secondStart = test::observe(DeviceIdentityService::ensureIdentity(&store));
        QVERIFY(test::waitDone(secondStart, kIdentityTimeoutMs));
        QVERIFY(secondStart->succeeded());
        const DeviceIdentityBundle &again = *secondStart->value;
        QCOMPARE(again.identity.deviceId, identity.deviceId);
        QCOMPARE(again.identity.certFingerprint, identity.certFingerprint);
        QVERIFY(store.writes.isEmpty());
    }

    void storageFailureReachesTheCaller()
    {
        class FailingStore final : public IdentityStore {
        public:
            QCoro::Task<std::optional<DeviceIdentity>> readIdentity() override
            {
                co_await QCoro::sleepFor(0ms);
                throw std::runtime_error("secure store unavailable");
            }
            QCoro::Task<void> saveIdentity(DeviceIdentity) override { co_return; }
            QCoro::Task<std::optional<QString>> readTlsCertificatePem() override
            {
                co_return std::nullopt;
            }
            QCoro::Task<std::optional<QString>> readTlsPrivateKeyPem() override
            {
                co_return std::nullopt;
            }
            std::optional<qint64> readTlsMaterialVersion() const override { return std::nullopt; }
            QCoro::Task<void> saveTlsMaterials(QString, QString) override { co_return; }
            std::optional<QString> readAndroidRestoreMarker() const override
            {
                return std::nullopt;
            }
            QCoro::Task<void> saveAndroidRestoreMarker(std::optional<QString>) override
            {
                co_return;
            }
            QCoro::Task<void> clearPairingData() override { co_return; }
        };
        FailingStore store;
        const auto outcome = test::observe(DeviceIdentityService::ensureIdentity(&store));
        QVERIFY(test::waitDone(outcome, kIdentityTimeoutMs));
        QVERIFY(outcome->failed());
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, outcome->rethrow());
    }

    void emptyStoredDeviceIdGetsAFreshOne()
    {
        FakeIdentityStore store;
        store.identity = DeviceIdentity {
            QString(), QStringLiteral("Desk"), QStringLiteral("Linux"), QString(), std::nullopt};
        const auto outcome = test::observe(DeviceIdentityService::ensureIdentity(&store));
        QVERIFY(test::waitDone(outcome, kIdentityTimeoutMs));
        QVERIFY2(outcome->succeeded(), qPrintable(outcome->failureText()));
        const DeviceIdentityBundle &bundle = *outcome->value;
        QCOMPARE(bundle.identity.deviceId.size(), 36);
        QCOMPARE(bundle.identity.displayName, QStringLiteral("Desk"));
        QVERIFY(store.writes.contains(QStringLiteral("clearPairingData")));
    }

    void certificateConformance()
    {
        // The largest 64-bit serial has its top bit set, so DER needs a leading zero byte.
        const QString serial = QStringLiteral("18446744073709551615");
        const qint64 notBefore = QDateTime::currentSecsSinceEpoch();
        const QString deviceId = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
        const GeneratedTlsMaterials materials
            = device_identity_detail::generateTlsMaterials(deviceId, serial, notBefore);

        const X509Handle certificate = readCertificate(materials.certificatePem);
        QVERIFY(certificate);
        QCOMPARE(X509_get_version(certificate.get()), long(X509_VERSION_3));

        const ASN1_INTEGER *serialNumber = X509_get0_serialNumber(certificate.get());
        BignumHandle serialValue(ASN1_INTEGER_to_BN(serialNumber, nullptr));
        char *serialText = BN_bn2dec(serialValue.get());
        QCOMPARE(QString::fromLatin1(serialText), serial);
        OPENSSL_free(serialText);
        unsigned char *serialDer = nullptr;
        const int serialDerLength = i2d_ASN1_INTEGER(serialNumber, &serialDer);
        const QByteArray serialBytes(reinterpret_cast<const char *>(serialDer), serialDerLength);
        OPENSSL_free(serialDer);
        QCOMPARE(serialBytes.toHex(), QByteArray("020900ffffffffffffffff"));

        verifyNullParameters(X509_get0_tbs_sigalg(certificate.get()), NID_sha256WithRSAEncryption);
        const ASN1_BIT_STRING *signature = nullptr;
        const X509_ALGOR *signatureAlgorithm = nullptr;
        X509_get0_signature(&signature, &signatureAlgorithm, certificate.get());
        verifyNullParameters(signatureAlgorithm, NID_sha256WithRSAEncryption);

        X509_NAME *subject = X509_get_subject_name(certificate.get());
        QCOMPARE(X509_NAME_cmp(subject, X509_get_issuer_name(certificate.get())), 0);
        QCOMPARE(X509_NAME_entry_count(subject), 2);
        int type = 0;
        QCOMPARE(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))),
            NID_commonName);
        QCOMPARE(nameEntryText(subject, 0, &type), deviceId);
        QCOMPARE(type, V_ASN1_PRINTABLESTRING);
        QCOMPARE(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 1))),
            NID_organizationName);
        QCOMPARE(nameEntryText(subject, 1, &type), QStringLiteral("Paxlume"));
        QCOMPARE(type, V_ASN1_PRINTABLESTRING);
        // Each attribute in its own relative distinguished name.
        QCOMPARE(X509_NAME_ENTRY_set(X509_NAME_get_entry(subject, 0)), 0);
        QCOMPARE(X509_NAME_ENTRY_set(X509_NAME_get_entry(subject, 1)), 1);

        const ASN1_TIME *validFrom = X509_get0_notBefore(certificate.get());
        const ASN1_TIME *validTo = X509_get0_notAfter(certificate.get());
        QCOMPARE(ASN1_STRING_type(validFrom), V_ASN1_UTCTIME);
        QCOMPARE(ASN1_STRING_type(validTo), V_ASN1_UTCTIME);
        const QByteArray fromText(reinterpret_cast<const char *>(ASN1_STRING_get0_data(validFrom)),
            ASN1_STRING_length(validFrom));
        QCOMPARE(fromText,
            QDateTime::fromSecsSinceEpoch(notBefore, Qt::UTC)
                    .toString(QStringLiteral("yyMMddHHmmss"))
                    .toLatin1()
                + 'Z');
        int days = 0;
        int seconds = 0;
        QVERIFY(ASN1_TIME_diff(&days, &seconds, validFrom, validTo) == 1);
        QCOMPARE(days, 3650);
        QCOMPARE(seconds, 0);

        QCOMPARE(X509_get_ext_count(certificate.get()), 0);

        EVP_PKEY *publicKey = X509_get0_pubkey(certificate.get());
        QCOMPARE(EVP_PKEY_get_base_id(publicKey), EVP_PKEY_RSA);
        QCOMPARE(EVP_PKEY_get_bits(publicKey), 2048);
        BIGNUM *exponentRaw = nullptr;
        QVERIFY(EVP_PKEY_get_bn_param(publicKey, OSSL_PKEY_PARAM_RSA_E, &exponentRaw) == 1);
        BignumHandle exponent(exponentRaw);
        QCOMPARE(BN_get_word(exponent.get()), static_cast<BN_ULONG>(65537));
        X509_ALGOR *publicKeyAlgorithm = nullptr;
        X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &publicKeyAlgorithm,
            X509_get_X509_PUBKEY(certificate.get()));
        verifyNullParameters(publicKeyAlgorithm, NID_rsaEncryption);

        QCOMPARE(X509_verify(certificate.get(), publicKey), 1);

        // Certificate text: body lines of 64 joined by CR LF, LF before the end line, nothing
        // after.
        const QString &certificatePem = materials.certificatePem;
        QVERIFY(certificatePem.startsWith(QStringLiteral("-----BEGIN CERTIFICATE-----\n")));
        QVERIFY(certificatePem.endsWith(QStringLiteral("\n-----END CERTIFICATE-----")));
        QVERIFY(!certificatePem.endsWith(u'\n'));
        const QStringList certificateLines = bodyLines(certificatePem, QStringLiteral("\r\n"));
        QVERIFY(certificateLines.size() > 1);
        for (qsizetype i = 0; i < certificateLines.size(); ++i) {
            QVERIFY(!certificateLines[i].contains(u'\n') && !certificateLines[i].contains(u'\r'));
            if (i + 1 < certificateLines.size()) {
                QCOMPARE(certificateLines[i].size(), 64);
            } else {
                QVERIFY(certificateLines[i].size() <= 64 && !certificateLines[i].isEmpty());
            }
        }

        // Fingerprint: lower-case SHA-256 of the DER, the same for both line-break styles.
        unsigned char *der = nullptr;
        const int derLength = i2d_X509(certificate.get(), &der);
        const QByteArray derBytes(reinterpret_cast<const char *>(der), derLength);
        OPENSSL_free(der);
        QCOMPARE(materials.fingerprint, CryptoUtils::sha256Hex(derBytes));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$"))
                    .match(materials.fingerprint)
                    .hasMatch());
        QString lineFeeds = certificatePem;
        lineFeeds.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        QCOMPARE(CryptoUtils::hashCertificatePem(lineFeeds), materials.fingerprint);
        QCOMPARE(CryptoUtils::hashCertificatePem(lineFeeds + u'\n'), materials.fingerprint);

        // Key text: unencrypted PKCS#8 with LF-only body lines of 64 and no trailing break.
        const QString &keyPem = materials.privateKeyPem;
        QVERIFY(keyPem.startsWith(QStringLiteral("-----BEGIN PRIVATE KEY-----\n")));
        QVERIFY(keyPem.endsWith(QStringLiteral("\n-----END PRIVATE KEY-----")));
        QVERIFY(!keyPem.contains(u'\r'));
        const QStringList keyLines = bodyLines(keyPem, QStringLiteral("\n"));
        for (qsizetype i = 0; i + 1 < keyLines.size(); ++i) {
            QCOMPARE(keyLines[i].size(), 64);
        }
        const QByteArray keyDer = pemBody(keyPem);
        // PrivateKeyInfo: SEQUENCE, then version INTEGER 0.
        QCOMPARE(keyDer.mid(4, 3).toHex(), QByteArray("020100"));
        const unsigned char *cursor = reinterpret_cast<const unsigned char *>(keyDer.constData());
        Pkcs8Handle keyInfo(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, long(keyDer.size())));
        QVERIFY(keyInfo);
        const X509_ALGOR *keyAlgorithm = nullptr;
        PKCS8_pkey_get0(nullptr, nullptr, nullptr, &keyAlgorithm, keyInfo.get());
        verifyNullParameters(keyAlgorithm, NID_rsaEncryption);
        PkeyHandle privateKey(EVP_PKCS82PKEY(keyInfo.get()));
        QVERIFY(privateKey);
        QCOMPARE(EVP_PKEY_eq(privateKey.get(), publicKey), 1);
        QVERIFY(DeviceIdentityService::isMatchingKeyPair(certificatePem, keyPem));
    }

    void nonAsciiNameIsUtf8String()
    {
        const GeneratedTlsMaterials materials
            = device_identity_detail::generateTlsMaterials(QStringLiteral("ger\u00e4t-1"),
                QStringLiteral("1"), QDateTime::currentSecsSinceEpoch());
        const X509Handle certificate = readCertificate(materials.certificatePem);
        QVERIFY(certificate);
        int type = 0;
        QCOMPARE(nameEntryText(X509_get_subject_name(certificate.get()), 0, &type),
            QStringLiteral("ger\u00e4t-1"));
        QCOMPARE(type, V_ASN1_UTF8STRING);
    }

    void serialNumberIsUnsigned64BitDecimal()
    {
        for (int i = 0; i < 50; ++i) {
            const QString serial
                = DeviceIdentityService::certificateSerialNumber(QStringLiteral("d"));
            bool ok = false;
            serial.toULongLong(&ok);
            QVERIFY2(ok, qPrintable(serial));
            QCOMPARE(QString::number(serial.toULongLong()), serial);
        }
    }

    void keyPairMatching_data()
    {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("matches");
        QString crLineBreaks = _storedMaterials.privateKeyPem;
        crLineBreaks.replace(u'\n', QStringLiteral("\r\n"));
        QString bareCarriageReturns = _storedMaterials.certificatePem;
        bareCarriageReturns.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
        bareCarriageReturns.replace(u'\n', u'\r');
        QTest::newRow("own key") << _storedMaterials.certificatePem
                                 << _storedMaterials.privateKeyPem << true;
        QTest::newRow("key with CR LF") << _storedMaterials.certificatePem << crLineBreaks << true;
        QTest::newRow("certificate with bare CR")
            << bareCarriageReturns << _storedMaterials.privateKeyPem << true;
        QTest::newRow("other key")
            << _storedMaterials.certificatePem << _otherMaterials.privateKeyPem << false;
        QTest::newRow("key where the certificate belongs")
            << _storedMaterials.privateKeyPem << _storedMaterials.privateKeyPem << false;
        QTest::newRow("certificate where the key belongs")
            << _storedMaterials.certificatePem << _storedMaterials.certificatePem << false;
        QTest::newRow("encrypted key label is refused, not prompted for")
            << _storedMaterials.certificatePem
            << QStringLiteral("-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED "
                              "PRIVATE KEY-----")
            << false;
        QTest::newRow("empty") << QString() << QString() << false;
    }

    void keyPairMatching()
    {
        QFETCH(QString, certificate);
        QFETCH(QString, key);
        QFETCH(bool, matches);
        QCOMPARE(DeviceIdentityService::isMatchingKeyPair(certificate, key), matches);
    }

    void tlsHandshakePinsTheFingerprint()
    {
        const DeviceIdentityBundle bundle = DeviceIdentityService::generateIdentityBundle(
            QStringLiteral("Desk"), std::nullopt, QStringLiteral("Linux"));

        QSslConfiguration serverConfiguration = QSslConfiguration::defaultConfiguration();
        serverConfiguration.setLocalCertificate(QSslCertificate(bundle.certificatePem.toUtf8()));
        serverConfiguration.setPrivateKey(
            QSslKey(bundle.privateKeyPem.toUtf8(), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey));
        serverConfiguration.setPeerVerifyMode(QSslSocket::VerifyNone);
        QVERIFY(!serverConfiguration.localCertificate().isNull());
        QVERIFY(!serverConfiguration.privateKey().isNull());

        QSslServer server;
        server.setSslConfiguration(serverConfiguration);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));

        QSslSocket client;
        client.setPeerVerifyMode(QSslSocket::VerifyNone);
        QSignalSpy encrypted(&client, &QSslSocket::encrypted);
        QSignalSpy serverReady(&server, &QSslServer::pendingConnectionAvailable);
        client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort());
        QVERIFY(encrypted.wait(10'000));
        QTRY_VERIFY_WITH_TIMEOUT(serverReady.count() > 0, 10'000);

        const QSslCertificate peer = client.peerCertificate();
        QVERIFY(!peer.isNull());
        QCOMPARE(CryptoUtils::sha256Hex(peer.toDer()), bundle.identity.certFingerprint);
        QCOMPARE(
            peer.subjectInfo(QSslCertificate::CommonName), QStringList {bundle.identity.deviceId});
        QCOMPARE(peer.subjectInfo(QSslCertificate::Organization),
            QStringList {QStringLiteral("Paxlume")});
        client.disconnectFromHost();
    }

    void desktopPlatformLabels_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("desktop");
        QTest::newRow("macOS with blanks") << "  macOS \t" << true;
        QTest::newRow("DESKTOP") << "DESKTOP" << true;
        QTest::newRow("Windows") << "Windows" << true;
        QTest::newRow("this platform") << QString(PlatformProfile::kLocalPlatformLabel) << true;
        QTest::newRow("Android") << "Android" << false;
        QTest::newRow("iOS") << "iOS" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("inner blank") << "mac os" << false;
    }

    void desktopPlatformLabels()
    {
        QFETCH(QString, label);
        QFETCH(bool, desktop);
        QCOMPARE(PlatformProfile::isDesktopPlatformLabel(label), desktop);
    }
};

QTEST_GUILESS_MAIN(TestDeviceIdentity)
#include "tst_device_identity.moc"
