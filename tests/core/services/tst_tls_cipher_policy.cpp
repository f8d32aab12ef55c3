// Which TLS sessions the project's servers and its pinned client agree to, against OpenSSL's own
// command-line peers on loopback: TLS 1.3, and TLS 1.2 only with ECDHE key exchange and an AEAD
// cipher. Static-RSA suites (no forward secrecy) and CBC suites are refused.

#include "core/async/scheduler.h"
#include "core/services/http/tls_pinning.h"
#include "core/services/sync_control_channel.h"
#include "core/services/sync_network.h"
#include "support/async_test_support.h"
#include "support/recording_engine.h"
#include "support/test_certificates.h"
#include "support/test_support.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// Options of `openssl s_client` (or `s_server`) that fix the protocol and cipher suite, and
// whether our side agrees to that session.
void sessionTable()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("accepted");
    const auto tls12 = [](const char *cipher) {
        return QStringList {
            QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), QString::fromLatin1(cipher)};
    };
    QTest::newRow("TLS 1.3") << QStringList {QStringLiteral("-tls1_3")} << true;
    QTest::newRow("ECDHE-RSA-AES128-GCM-SHA256") << tls12("ECDHE-RSA-AES128-GCM-SHA256") << true;
    QTest::newRow("ECDHE-RSA-AES256-GCM-SHA384") << tls12("ECDHE-RSA-AES256-GCM-SHA384") << true;
    QTest::newRow("ECDHE-RSA-CHACHA20-POLY1305") << tls12("ECDHE-RSA-CHACHA20-POLY1305") << true;
    QTest::newRow("AES128-SHA (static RSA, CBC)") << tls12("AES128-SHA") << false;
    QTest::newRow("AES256-SHA256 (static RSA, CBC)") << tls12("AES256-SHA256") << false;
    QTest::newRow("AES128-GCM-SHA256 (static RSA)") << tls12("AES128-GCM-SHA256") << false;
    QTest::newRow("ECDHE-RSA-AES128-SHA (CBC)") << tls12("ECDHE-RSA-AES128-SHA") << false;
    QTest::newRow("DHE-RSA-AES128-GCM-SHA256 (finite-field DH)")
        << tls12("DHE-RSA-AES128-GCM-SHA256") << false;
}

// Runs `openssl s_client` against the port with the options; true when the handshake succeeded.
// The loop keeps running meanwhile, since the server under test lives on it.
bool handshakeWith(quint16 port, const QStringList &options)
{
    QProcess client;
    client.start(QStringLiteral("openssl"),
        QStringList {QStringLiteral("s_client"), QStringLiteral("-brief"),
            QStringLiteral("-connect"), QStringLiteral("127.0.0.1:%1").arg(port)}
            + options);
    if (!client.waitForStarted())
        return false;
    // Nothing to send: s_client ends the session as soon as the handshake is done.
    client.closeWriteChannel();
    QSignalSpy finished(&client, &QProcess::finished);
    if (!finished.wait(30'000))
        return false;
    return client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0;
}

} // namespace

class TestTlsCipherPolicy : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<IsolatedEnvironment> _environment;
    QtScheduler _scheduler;

private Q_SLOTS:
    void init() { _environment = std::make_unique<IsolatedEnvironment>(); }
    void cleanup() { _environment.reset(); }

    void theCiphersHaveForwardSecrecy()
    {
        const auto ciphers = forwardSecretCiphers();
        QVERIFY(!ciphers.isEmpty());
        for (const auto &cipher : ciphers) {
            if (cipher.protocol() == QSsl::TlsV1_3)
                continue;
            QCOMPARE(cipher.protocol(), QSsl::TlsV1_2);
            QCOMPARE(cipher.keyExchangeMethod(), QStringLiteral("ECDH"));
        }
        QVERIFY(std::any_of(ciphers.begin(), ciphers.end(),
            [](const QSslCipher &cipher) { return cipher.protocol() == QSsl::TlsV1_3; }));
    }

    void peerApiServer_data() { sessionTable(); }

    void peerApiServer()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, accepted);
        const DeviceIdentity own {QStringLiteral("own-device"), QStringLiteral("Desk"),
            QStringLiteral("Linux"), testIdentity(0).identity.certFingerprint, std::nullopt};
        RecordingEngine engine(std::make_shared<EngineCalls>());
        SyncHttpServer server(own, engine.handlers(), _scheduler, 0, {});
        const auto started
            = observe(server.start(testIdentity(0).certificatePem, testIdentity(0).privateKeyPem));
        QVERIFY(waitDone(started));
        QVERIFY(started->succeeded());
        QCOMPARE(handshakeWith(server.serverPort(), options), accepted);
    }

    void controlChannelServer_data() { sessionTable(); }

    void controlChannelServer()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, accepted);
        RecordingEngine engine(std::make_shared<EngineCalls>());
        SyncControlChannelService service(engine.handlers(), _scheduler, 0);
        const auto started
            = observe(service.start(testIdentity(0).certificatePem, testIdentity(0).privateKeyPem));
        QVERIFY(waitDone(started));
        QVERIFY(started->succeeded());
        QCOMPARE(handshakeWith(service.serverPort(), options), accepted);
        const auto disposed = observe(service.dispose());
        QVERIFY(waitDone(disposed));
    }

    void pinnedClient_data() { sessionTable(); }

    // The pinned client (peer API, control channel and secure direct route) against
    // `openssl s_server` restricted to one session kind.
    void pinnedClient()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, accepted);
        const auto &identity = testIdentity(1);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString certificate = folder.filePath(QStringLiteral("certificate.pem"));
        const QString key = folder.filePath(QStringLiteral("key.pem"));
        for (const auto &[path, pem] : {std::pair {certificate, identity.certificatePem},
                 std::pair {key, identity.privateKeyPem}}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(pem.toUtf8());
        }

        QProcess server;
        server.start(QStringLiteral("openssl"),
            QStringList {QStringLiteral("s_server"), QStringLiteral("-accept"),
                QStringLiteral("127.0.0.1:0"), QStringLiteral("-cert"), certificate,
                QStringLiteral("-key"), key, QStringLiteral("-naccept"), QStringLiteral("1")}
                + options);
        QVERIFY(server.waitForStarted());
        // Its standard input stays open: s_server ends at its end.
        static const QRegularExpression acceptLine(QStringLiteral("ACCEPT 127\\.0\\.0\\.1:(\\d+)"));
        QByteArray output;
        QRegularExpressionMatch match;
        QTRY_VERIFY_WITH_TIMEOUT(
            (output += server.readAllStandardOutput(),
                match = acceptLine.match(QString::fromLatin1(output)), match.hasMatch()),
            30'000);
        const auto port = quint16(match.captured(1).toUInt());

        PinnedTlsConnector connector;
        QSignalSpy connected(&connector, &PinnedTlsConnector::connected);
        QSignalSpy failed(&connector, &PinnedTlsConnector::failed);
        connector.start(QStringLiteral("127.0.0.1"), port, identity.identity.certFingerprint);
        QTRY_VERIFY_WITH_TIMEOUT(connected.size() + failed.size() == 1, 30'000);
        QCOMPARE(connected.size() == 1, accepted);

        server.kill();
        server.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TestTlsCipherPolicy)
#include "tst_tls_cipher_policy.moc"
