// The built `paxlume` program on an X server: it picks the X11 platform by itself, runs the
// application library in its window and ends cleanly on SIGTERM and SIGINT.

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

class TestHostMain : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void runsTheLibraryInItsWindowAndEndsOnASignal_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
    }

    void runsTheLibraryInItsWindowAndEndsOnASignal()
    {
        QFETCH(int, signalNumber);
        QTemporaryDir home;
        QTemporaryDir runtime; // its own instance socket
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        environment.insert(
            QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("paxlume.host.debug=true"));

        QProcess paxlume;
        paxlume.setProcessEnvironment(environment);
        paxlume.setProcessChannelMode(QProcess::MergedChannels);
        paxlume.start(QStringLiteral(PAXLUME_PROGRAM), {});
        QVERIFY(paxlume.waitForStarted());

        // Logged once the library's root item is in the window and the window is shown.
        const QByteArray shown = "Paxlume requested main window presentation.";
        QByteArray output;
        while (!output.contains(shown) && paxlume.waitForReadyRead(30000))
            output += paxlume.readAll();
        QVERIFY2(output.contains(shown), output.constData());

        QCOMPARE(::kill(static_cast<pid_t>(paxlume.processId()), signalNumber), 0);
        QVERIFY(paxlume.waitForFinished(30000));
        output += paxlume.readAll();
        QCOMPARE(paxlume.exitStatus(), QProcess::NormalExit);
        QVERIFY2(paxlume.exitCode() == 0, output.constData());
    }
};

QTEST_GUILESS_MAIN(TestHostMain)
#include "tst_host_main.moc"
