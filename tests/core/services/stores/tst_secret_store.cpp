// The Secret Service adapter against a real gnome-keyring. CTest runs this executable through
// tests/support/run-with-keyring.sh, which gives it a private D-Bus session and an unlocked
// keyring; nothing of the user's own session is touched.

#include "core/services/stores/secret_service_store.h"

#include "support/async_test_support.h"
#include <QTest>

using namespace paxlume;

namespace {

std::unique_ptr<SecretServiceStore> connectStore(const QString &scope)
{
    return test::awaitResult(SecretServiceStore::connect(scope));
}

} // namespace

class TestSecretStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QFAIL("run this test through tests/support/run-with-keyring.sh");
    }

    // Runs first: GLib keeps the session bus once it has connected, so this is the one chance to
    // see the store without a reachable Secret Service in this process.
    void withoutSecretServiceConnectFails()
    {
        const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/paxlume-bus");
        try {
            connectStore(QStringLiteral("paxlume-test-none"));
            qputenv("DBUS_SESSION_BUS_ADDRESS", address);
            QFAIL("connected without a session bus");
        } catch (const SecureStoreError &error) {
            qputenv("DBUS_SESSION_BUS_ADDRESS", address);
            QVERIFY(QByteArray(error.what())
                        .startsWith(
                            "Secure store: connecting to the freedesktop Secret Service failed"));
        }
    }

    void writeReadReplaceRemove()
    {
        auto store = connectStore(QStringLiteral("paxlume-test-a"));
        const QString key = QStringLiteral("secure_peer_token_device-1");
        QCOMPARE(test::awaitResult(store->read(key)), std::nullopt);
        test::awaitResult(store->write(key, QStringLiteral("first")));
        QCOMPARE(test::awaitResult(store->read(key)), QStringLiteral("first"));
        test::awaitResult(store->write(key, QStringLiteral("second \u00e9\u4e2d")));
        QCOMPARE(test::awaitResult(store->read(key)), QStringLiteral("second \u00e9\u4e2d"));
        test::awaitResult(store->write(key, QString()));
        QCOMPARE(test::awaitResult(store->read(key)), QString());
        test::awaitResult(store->remove(key));
        QCOMPARE(test::awaitResult(store->read(key)), std::nullopt);
        // Removing what is not there is not an error.
        test::awaitResult(store->remove(key));
    }

    void removeAllKeepsOtherScopes()
    {
        auto mine = connectStore(QStringLiteral("paxlume-test-b"));
        auto other = connectStore(QStringLiteral("paxlume-test-c"));
        const QString pem = QStringLiteral("secure_tls_certificate_pem");
        const QString hash = QStringLiteral("secure_account_credential_hash");
        test::awaitResult(mine->write(pem, QStringLiteral("mine-1")));
        test::awaitResult(mine->write(hash, QStringLiteral("mine-2")));
        test::awaitResult(other->write(pem, QStringLiteral("other")));
        QCOMPARE(test::awaitResult(mine->read(pem)), QStringLiteral("mine-1"));

        test::awaitResult(mine->removeAll());
        QCOMPARE(test::awaitResult(mine->read(pem)), std::nullopt);
        QCOMPARE(test::awaitResult(mine->read(hash)), std::nullopt);
        QCOMPARE(test::awaitResult(other->read(pem)), QStringLiteral("other"));
        test::awaitResult(mine->removeAll());
    }

    void itemsOutliveTheConnection()
    {
        const QString key = QStringLiteral("secure_pending_remote_unpairs");
        test::awaitResult(
            connectStore(QStringLiteral("paxlume-test-d"))->write(key, QStringLiteral("[]")));
        QCOMPARE(test::awaitResult(connectStore(QStringLiteral("paxlume-test-d"))->read(key)),
            QStringLiteral("[]"));
    }
};

QTEST_GUILESS_MAIN(TestSecretStore)
#include "tst_secret_store.moc"
