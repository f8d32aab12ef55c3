// The host process's set-up: the platform plugin it asks for and the termination signals.

#include "host/host_application.h"

#include <QSignalSpy>
#include <QTest>

#include <csignal>

using namespace paxlume::host;

class TestHostApplication : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void platformPlugin_data()
    {
        QTest::addColumn<QList<QByteArray>>("arguments");
        QTest::addColumn<QByteArray>("qpaPlatform");
        QTest::addColumn<QByteArray>("display");
        QTest::addColumn<QByteArray>("expected");

        const QList<QByteArray> none;
        QTest::newRow("X display") << none << QByteArray() << QByteArray(":0") << QByteArray("xcb");
        QTest::newRow("files to share") << QList<QByteArray> {"/tmp/a.txt"} << QByteArray()
                                        << QByteArray(":1") << QByteArray("xcb");
        QTest::newRow("no X display") << none << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("user chose by environment")
            << none << QByteArray("wayland") << QByteArray(":0") << QByteArray();
        QTest::newRow("user chose by option") << QList<QByteArray> {"-platform", "wayland"}
                                              << QByteArray() << QByteArray(":0") << QByteArray();
        QTest::newRow("user chose by option=") << QList<QByteArray> {"--platform=offscreen"}
                                               << QByteArray() << QByteArray(":0") << QByteArray();
    }

    void platformPlugin()
    {
        QFETCH(QList<QByteArray>, arguments);
        QFETCH(QByteArray, qpaPlatform);
        QFETCH(QByteArray, display);
        QFETCH(QByteArray, expected);
        QCOMPARE(preferredPlatformPlugin(arguments, qpaPlatform, display).value_or(QByteArray()),
            expected);
    }

    void terminationSignalsReachTheLoop_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
    }

    void terminationSignalsReachTheLoop()
    {
        QFETCH(int, signalNumber);
        TerminationSignals watcher;
        QSignalSpy received(&watcher, &TerminationSignals::received);
        QCOMPARE(::raise(signalNumber), 0);
        QVERIFY(received.wait(5000));
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().first().toInt(), signalNumber);
    }
};

QTEST_MAIN(TestHostApplication)
#include "tst_host_application.moc"
