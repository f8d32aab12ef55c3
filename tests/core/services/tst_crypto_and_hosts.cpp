#include "core/services/crypto_utils.h"
#include "core/services/network_host_utils.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <stdexcept>

using namespace paxlume;

Q_DECLARE_METATYPE(QList<paxlume::NetworkInterfaceAddresses>)

namespace {

NetworkInterfaceLister listerOf(QList<NetworkInterfaceAddresses> interfaces)
{
    return [interfaces] { return interfaces; };
}

// A certificate DER as Base64 stands in for any certificate: the fingerprint rule only looks at
// the Base64 body, so a short body keeps the table readable.
QString sampleBody()
{
    return QStringLiteral("MIIBszCCAVmgAwIBAgIUZm9vYmFyYmF6cXV4MTIzNDU2Nzg5MDAK");
}

} // namespace

class TestCryptoAndHosts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void eventIdIsVersion4Uuid()
    {
        static const QRegularExpression uuid(QStringLiteral(
            "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            const QString id = CryptoUtils::eventId();
            QVERIFY2(uuid.match(id).hasMatch(), qPrintable(id));
            seen.insert(id);
        }
        QCOMPARE(seen.size(), 200);
    }

    void tokenIsBase64UrlOf24Bytes()
    {
        static const QRegularExpression base64Url(QStringLiteral("^[A-Za-z0-9_-]{32}$"));
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            const QString token = CryptoUtils::token();
            // Format only: the value itself is a secret and stays out of the test output.
            QVERIFY(base64Url.match(token).hasMatch());
            const auto decoded = QByteArray::fromBase64Encoding(token.toLatin1(),
                QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
            QVERIFY(decoded);
            QCOMPARE(decoded.decoded.size(), 24);
            seen.insert(token);
        }
        QCOMPARE(seen.size(), 200);
    }

    void pairingCodeIsSixDigitsWithoutLeadingZero()
    {
        static const QRegularExpression code(QStringLiteral("^[1-9][0-9]{5}$"));
        for (int i = 0; i < 2000; ++i) {
            const QString value = CryptoUtils::pairingCode();
            QVERIFY2(code.match(value).hasMatch(), qPrintable(value));
        }
    }

    void hashText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty")
            << QString() << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        QTest::newRow("ascii")
            << "abc"
            << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
        QTest::newRow("utf-8 bytes, not UTF-16")
            << QStringLiteral("é") << CryptoUtils::sha256Hex("\xc3\xa9");
    }

    void hashText()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(CryptoUtils::hashText(text), expected);
    }

    void hashCertificatePem_data()
    {
        QTest::addColumn<QString>("pem");
        QTest::addColumn<QString>("expected");

        const QByteArray der = QByteArray::fromBase64(sampleBody().toLatin1());
        const QString derHash = CryptoUtils::sha256Hex(der);
        const QString begin = QStringLiteral("-----BEGIN CERTIFICATE-----");
        const QString end = QStringLiteral("-----END CERTIFICATE-----");
        const QString first = sampleBody().left(20);
        const QString rest = sampleBody().mid(20);

        QTest::newRow("line feeds") << begin + "\n" + first + "\n" + rest + "\n" + end << derHash;
        QTest::newRow("carriage return and line feed") << begin + "\r\n" + first + "\r\n" + rest
                + "\r\n" + end + "\r\n" << derHash;
        QTest::newRow("mixed breaks and blanks")
            << "  " + begin + "\r" + first + " \t\n" + rest + "\n\r\n" + end << derHash;
        QTest::newRow("body alone") << sampleBody() << derHash;
        QTest::newRow("url-safe alphabet")
            << QStringLiteral("-_-_") << CryptoUtils::sha256Hex("\xfb\xff\xbf");
        QTest::newRow("padded") << begin + "\nYWI=\n" + end << CryptoUtils::sha256Hex("ab");

        // Not Base64 after stripping: hashed as text with CRLF folded and the ends trimmed.
        QTest::newRow("not base64 falls back to text")
            << QStringLiteral("  not\r\na certificate! \n")
            << CryptoUtils::hashText(QStringLiteral("not\na certificate!"));
        QTest::newRow("length not a multiple of four")
            << begin + "\nYWJjZ\n" + end << CryptoUtils::hashText(begin + "\nYWJjZ\n" + end);
        QTest::newRow("fill character inside the body")
            << QStringLiteral("YQ==YWI=") << CryptoUtils::hashText(QStringLiteral("YQ==YWI="));
    }

    void hashCertificatePem()
    {
        QFETCH(QString, pem);
        QFETCH(QString, expected);
        QCOMPARE(CryptoUtils::hashCertificatePem(pem), expected);
    }

    void constantTimeEquals_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::addColumn<bool>("equal");
        QTest::newRow("same") << "abcdef"
                              << "abcdef" << true;
        QTest::newRow("both empty") << ""
                                    << "" << true;
        QTest::newRow("last character differs") << "abcdef"
                                                << "abcdeg" << false;
        QTest::newRow("prefix") << "abc"
                                << "abcdef" << false;
        QTest::newRow("one empty") << ""
                                   << "a" << false;
        QTest::newRow("case differs") << "ABC"
                                      << "abc" << false;
    }

    void constantTimeEquals()
    {
        QFETCH(QString, left);
        QFETCH(QString, right);
        QFETCH(bool, equal);
        QCOMPARE(CryptoUtils::constantTimeEquals(left, right), equal);
        QCOMPARE(CryptoUtils::constantTimeEquals(left.toUtf8(), right.toUtf8()), equal);
    }

    void sanitizePeerHost_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("brackets, zone and blanks") << " \t[FE80::1%en0]  "
                                                   << "FE80::1";
        QTest::newRow("ipv4-mapped upper case") << "::FFFF:192.168.1.20"
                                                << "192.168.1.20";
        QTest::newRow("ipv4-mapped long form") << "0:0:0:0:0:ffff:10.0.0.7"
                                               << "10.0.0.7";
        QTest::newRow("trailing dot") << "host.local."
                                      << "host.local";
        QTest::newRow("only one trailing dot dropped") << "host.."
                                                       << "host.";
        QTest::newRow("mapped prefix without ipv4 unchanged") << "::ffff:example"
                                                              << "::ffff:example";
        QTest::newRow("mapped prefix with short ipv4 unchanged") << "::ffff:1.2.3"
                                                                 << "::ffff:1.2.3";
        QTest::newRow("mapped hex form unchanged") << "::ffff:c0a8:114"
                                                   << "::ffff:c0a8:114";
        QTest::newRow("case kept") << "My-Mac.Local"
                                   << "My-Mac.Local";
        QTest::newRow("trailing dot after the brackets") << "[fe80::1%en0]."
                                                         << "fe80::1";
        QTest::newRow("trailing dot inside the brackets") << "[host.]"
                                                          << "host";
        QTest::newRow("one dot only, outside first") << "[host.]."
                                                     << "host.";
        QTest::newRow("zone cut at the first percent") << "fe80::1%a%b"
                                                       << "fe80::1";
        QTest::newRow("empty brackets") << "[]"
                                        << "";
        QTest::newRow("lone bracket kept") << "["
                                           << "[";
        QTest::newRow("blank") << "   "
                               << "";
        QTest::newRow("empty") << ""
                               << "";
    }

    void sanitizePeerHost()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(paxlume::sanitizePeerHost(input), expected);
    }

    void isUsablePeerHost_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("usable");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("blank") << "  " << false;
        QTest::newRow("ipv6 link-local") << "fe80::1" << false;
        QTest::newRow("ipv6 link-local upper bound of fe80::/10") << "febf::1" << false;
        QTest::newRow("just above fe80::/10") << "fec0::1" << true;
        QTest::newRow("just below fe80::/10") << "fe7f::1" << true;
        QTest::newRow("link-local in brackets with zone") << "[fe80::1%en0]" << false;
        QTest::newRow("whitespace inside") << "my host" << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("leading dot") << ".local" << false;
        QTest::newRow("empty label") << "a..b" << false;
        QTest::newRow("underscore") << "host_name" << false;
        QTest::newRow("link-local ipv4") << "169.254.10.2" << true;
        QTest::newRow("loopback") << "127.0.0.1" << true;
        QTest::newRow("global ipv6") << "2001:db8::1" << true;
        QTest::newRow("ipv6 loopback") << "::1" << true;
        QTest::newRow("hostname") << "my-mac.local" << true;
        QTest::newRow("hostname with trailing dot") << "my-mac.local." << true;
        QTest::newRow("ipv4-mapped becomes ipv4") << "::ffff:10.1.2.3" << true;
        QTest::newRow("non-ascii letter") << QStringLiteral("h\u00f6st") << false;
    }

    void isUsablePeerHost()
    {
        QFETCH(QString, host);
        QFETCH(bool, usable);
        QCOMPARE(paxlume::isUsablePeerHost(host), usable);
    }

    void isPrivateIpv4_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("isPrivate");
        QTest::newRow("10/8") << "10.0.0.1" << true;
        QTest::newRow("192.168/16") << "192.168.1.20" << true;
        QTest::newRow("172.15 below the range") << "172.15.0.1" << false;
        QTest::newRow("172.16 first of the range") << "172.16.0.1" << true;
        QTest::newRow("172.31 last of the range") << "172.31.255.1" << true;
        QTest::newRow("172.32 above the range") << "172.32.0.1" << false;
        QTest::newRow("public") << "8.8.8.8" << false;
        QTest::newRow("192.169") << "192.169.0.1" << false;
        QTest::newRow("100.64 carrier-grade nat") << "100.64.0.1" << false;
    }

    void isPrivateIpv4()
    {
        QFETCH(QString, address);
        QFETCH(bool, isPrivate);
        QCOMPARE(paxlume::isPrivateIpv4(address), isPrivate);
    }

    void scoreIpv4Candidate_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("score");
        QTest::newRow("private, plain name") << "en0"
                                             << "192.168.1.20" << 100;
        QTest::newRow("private, wi-fi") << "Wi-Fi"
                                        << "192.168.1.20" << 140;
        QTest::newRow("private, eth counted once") << "ethernet eth0"
                                                   << "10.0.0.2" << 140;
        QTest::newRow("private, bridge") << "bridge100"
                                         << "192.168.64.1" << 20;
        QTest::newRow("private, docker") << "docker0"
                                         << "172.17.0.1" << 20;
        QTest::newRow("vEthernet matches both lists") << "vEthernet (WSL)"
                                                      << "172.20.0.1" << 60;
        QTest::newRow("public, wlan") << "wlan0"
                                      << "8.8.8.8" << 40;
        QTest::newRow("public, tunnel") << "utun3"
                                        << "100.64.0.1" << -80;
    }

    void scoreIpv4Candidate()
    {
        QFETCH(QString, name);
        QFETCH(QString, address);
        QFETCH(int, score);
        QCOMPARE(paxlume::scoreIpv4Candidate(name, address), score);
    }

    void preferredPrivateIpv4_data()
    {
        using I = NetworkInterfaceAddresses;
        QTest::addColumn<QList<NetworkInterfaceAddresses>>("interfaces");
        QTest::addColumn<QString>("expected"); // empty: none

        QTest::newRow("real interface beats bridge") << QList<I> {{"bridge100", {"192.168.64.1"}},
            {"en0", {"192.168.1.20"}}} << "192.168.1.20";
        QTest::newRow("equal scores: listed first wins")
            << QList<I> {{"en0", {"192.168.1.20"}}, {"en1", {"10.0.0.5"}}} << "192.168.1.20";
        QTest::newRow("equal scores within one interface")
            << QList<I> {{"en0", {"10.0.0.9", "10.0.0.5"}}} << "10.0.0.9";
        QTest::newRow("wi-fi bonus decides")
            << QList<I> {{"en0", {"10.0.0.5"}}, {"wlan0", {"192.168.1.7"}}} << "192.168.1.7";
        QTest::newRow("public address when nothing private")
            << QList<I> {{"en0", {"8.8.4.4"}}} << "8.8.4.4";
        QTest::newRow("ipv6, loopback and 169.254 never qualify") << QList<I> {
            {"en0", {"fe80::1", "2001:db8::1", "127.0.0.1", "169.254.3.4"}},
            {"en1", {"172.31.0.2"}}} << "172.31.0.2";
        QTest::newRow("nothing qualifies")
            << QList<I> {{"en0", {"2001:db8::1", "169.254.3.4"}}} << QString();
        QTest::newRow("no interfaces") << QList<I> {} << QString();
        QTest::newRow("unparsable address skipped")
            << QList<I> {{"en0", {"not-an-address", "10.1.1.1"}}} << "10.1.1.1";
    }

    void preferredPrivateIpv4()
    {
        QFETCH(QList<NetworkInterfaceAddresses>, interfaces);
        QFETCH(QString, expected);
        const std::optional<QString> result = paxlume::preferredPrivateIpv4(listerOf(interfaces));
        QCOMPARE(result.value_or(QString()), expected);
        QCOMPARE(result.has_value(), !expected.isEmpty());
    }

    void preferredPrivateIpv4ListingFailureGivesNothing()
    {
        const auto failing = []() -> QList<NetworkInterfaceAddresses> {
            throw std::runtime_error("listing failed");
        };
        QVERIFY(!paxlume::preferredPrivateIpv4(failing).has_value());
    }

    void systemInterfacesHoldNoLoopbackOrLinkLocal()
    {
        const auto interfaces = systemNetworkInterfaces();
        for (const auto &networkInterface : interfaces) {
            QVERIFY(!networkInterface.addresses.isEmpty());
            for (const QString &address : networkInterface.addresses) {
                const QHostAddress parsed(address);
                QVERIFY2(!parsed.isLoopback() && !parsed.isLinkLocal(), qPrintable(address));
            }
        }
        // Whatever this machine has, the system path must not throw and must pick from its list.
        if (const auto preferred = paxlume::preferredPrivateIpv4()) {
            QVERIFY(QHostAddress(*preferred).protocol() == QAbstractSocket::IPv4Protocol);
        }
    }
};

QTEST_GUILESS_MAIN(TestCryptoAndHosts)
#include "tst_crypto_and_hosts.moc"
