// The host process's set-up: the platform plugin it asks for, whether that plugin can reach its
// display, and the termination signals.

#include "host/host_application.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace paxlume::host;

// Two table-driven pairs hand the arguments and the environment to the function under test, so the
// answers don't hang on how the test process itself was started. The third pair raises real
// signals in the test process while a watcher exists.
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
        // A file argument is no platform choice, so the X display still decides.
        QTest::newRow("files to share") << QList<QByteArray> {"/tmp/a.txt"} << QByteArray()
                                        << QByteArray(":1") << QByteArray("xcb");
        QTest::newRow("no X display") << none << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("user chose by environment")
            << none << QByteArray("wayland") << QByteArray(":0") << QByteArray();
        // DISPLAY is set in this row and the next, so the missing preference can come only from
        // the option. The two rows cover both spellings: the value as its own argument, and joined
        // by "=" after two dashes.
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
        // No preference becomes an empty array here, which is why the table writes "no preference"
        // as an empty expected value.
        QCOMPARE(preferredPlatformPlugin(arguments, qpaPlatform, display).value_or(QByteArray()),
            expected);
    }

    void reachableDisplay_data()
    {
        QTest::addColumn<QList<QByteArray>>("arguments");
        QTest::addColumn<QStringList>("environment");
        // "" when the display is reachable, else the reason the line gives.
        QTest::addColumn<QString>("reason");

        const QList<QByteArray> none;
        const QString noDisplay = QStringLiteral("DISPLAY is not set");
        QTest::newRow("nothing at all") << none << QStringList() << noDisplay;
        QTest::newRow("X display that does not exist")
            << QList<QByteArray> {"-platform", "xcb"} << QStringList {"DISPLAY=:97"}
            << QStringLiteral("the X display \":97\" cannot be opened");
        // Both displays are unreachable and differ in number, so the number in the message tells
        // which one was tried: 96 from the option, not 97 from the environment.
        QTest::newRow("-display wins over DISPLAY")
            << QList<QByteArray> {"-platform", "xcb", "-display", ":96"}
            << QStringList {"DISPLAY=:97"}
            << QStringLiteral("the X display \":96\" cannot be opened");
        QTest::newRow("Wayland socket")
            << none << QStringList {"WAYLAND_DISPLAY=wayland-test"} << QString();
        // The runtime folder's name is not known until the test runs, so the row holds a
        // placeholder that reachableDisplay() replaces.
        QTest::newRow("Wayland socket by path")
            << none << QStringList {"WAYLAND_DISPLAY=<runtime>/wayland-test"} << QString();
        // With no platform chosen, a failed Wayland attempt is followed by an X attempt, and the
        // line gives both reasons in that order, joined by "; ".
        QTest::newRow("missing Wayland socket")
            << none << QStringList {"WAYLAND_DISPLAY=wayland-gone"}
            << QStringLiteral("the Wayland display \"wayland-gone\" does not exist; ") + noDisplay;
        // The session type alone is enough for Wayland to be tried and named in the reason.
        QTest::newRow("Wayland session without WAYLAND_DISPLAY")
            << none << QStringList {"XDG_SESSION_TYPE=wayland"}
            << QStringLiteral("WAYLAND_DISPLAY is not set; ") + noDisplay;
        QTest::newRow("offscreen by environment")
            << none << QStringList {"QT_QPA_PLATFORM=offscreen"} << QString();
        // One reachable entry is enough: xcb fails for want of DISPLAY, while "wayland:option"
        // still counts as wayland despite the text after the colon.
        QTest::newRow("list by environment, one reachable")
            << none
            << QStringList {"QT_QPA_PLATFORM=xcb;wayland:option", "WAYLAND_DISPLAY=wayland-test"}
            << QString();
        // The offscreen platform would give no failure at all, so the DISPLAY reason shows that
        // the option was followed.
        QTest::newRow("option wins over environment")
            << QList<QByteArray> {"--platform", "xcb"} << QStringList {"QT_QPA_PLATFORM=offscreen"}
            << noDisplay;
        QTest::newRow("minimal by option")
            << QList<QByteArray> {"-platform", "minimal"} << QStringList() << QString();
    }

    void reachableDisplay()
    {
        QFETCH(QList<QByteArray>, arguments);
        QFETCH(QStringList, environment);
        QFETCH(QString, reason);
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        // A file stands in for the compositor's socket: only its existence is checked.
        QFile socket(runtime.filePath(QStringLiteral("wayland-test")));
        // Opening for writing creates the file, so "wayland-test" exists in each row and
        // "wayland-gone" in none.
        QVERIFY(socket.open(QIODevice::WriteOnly));
        QProcessEnvironment variables;
        variables.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        for (const auto &entry : environment) {
            // The split is at the first "=": in "DISPLAY=:97" it is at 7, giving the name
            // "DISPLAY" and, from 8 on, the value ":97". Each entry in the table must hold an "=".
            const auto split = entry.indexOf(u'=');
            variables.insert(entry.left(split),
                entry.mid(split + 1).replace(QStringLiteral("<runtime>"), runtime.path()));
        }
        const auto failure = unreachableDisplay(arguments, variables);
        if (reason.isEmpty()) {
            // The failure text is the message, so an unexpected failure shows its reason in the
            // test log.
            QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
            return;
        }
        QCOMPARE(failure.value_or(QString()),
            QStringLiteral("Paxlume cannot open a display: %1.").arg(reason));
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
        // The watcher must exist before the signal is raised: by default either signal would end
        // the test process. The spy must be connected by then too, or it could miss the emission.
        TerminationSignals watcher;
        QSignalSpy received(&watcher, &TerminationSignals::received);
        QCOMPARE(::raise(signalNumber), 0);
        // The wait runs the event loop, through which the signal is reported; the limit of five
        // seconds keeps a lost signal from hanging the test.
        QVERIFY(received.wait(5000));
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().first().toInt(), signalNumber);
    }
};

QTEST_MAIN(TestHostApplication)
#include "tst_host_application.moc"
