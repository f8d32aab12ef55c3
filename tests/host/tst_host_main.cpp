// The built `paxlume` program on an X server with a Secret Service (no tray host): it picks the
// X11 platform by itself, starts the application library (its database made under the private
// HOME), shows its window since no tray can, and ends on SIGTERM and SIGINT through the
// library's ordered quit. It reports the project's version without needing a display.

#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

class TestHostMain : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void reportsTheProjectVersion()
    {
        QProcess paxlume;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY")); // needs no display
        paxlume.setProcessEnvironment(environment);
        paxlume.start(QStringLiteral(PAXLUME_PROGRAM), {QStringLiteral("--version")});
        QVERIFY(paxlume.waitForFinished(30000));
        QCOMPARE(paxlume.exitCode(), 0);
        QCOMPARE(paxlume.readAllStandardOutput(), QByteArray("Paxlume " PAXLUME_VERSION "\n"));
    }

    // Without a display Qt would abort with its generic message; the program says why and ends.
    void endsWithOneLineWithoutADisplay()
    {
        QProcess paxlume;
        auto environment = QProcessEnvironment::systemEnvironment();
        for (const auto *name :
            {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
            environment.remove(QString::fromLatin1(name));
        paxlume.setProcessEnvironment(environment);
        paxlume.start(QStringLiteral(PAXLUME_PROGRAM), {});
        QVERIFY(paxlume.waitForFinished(30000));
        QCOMPARE(paxlume.exitStatus(), QProcess::NormalExit);
        QCOMPARE(paxlume.exitCode(), 1);
        QCOMPARE(paxlume.readAllStandardError(),
            QByteArray("Paxlume cannot open a display: DISPLAY is not set.\n"));
    }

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
        environment.remove(QStringLiteral("XDG_DATA_HOME"));
        environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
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
        QDirIterator databases(home.path(), {QStringLiteral("paxlume_runtime.db")},
            QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        QVERIFY2(databases.hasNext(), output.constData());

        QCOMPARE(::kill(static_cast<pid_t>(paxlume.processId()), signalNumber), 0);
        QVERIFY(paxlume.waitForFinished(30000));
        output += paxlume.readAll();
        // The library ran its quit and asked the host to end, rather than being cut off.
        QVERIFY2(output.contains("Paxlume asked the application library to quit (signal)."),
            output.constData());
        QVERIFY2(
            output.contains("Paxlume terminates at the library's request."), output.constData());
        QCOMPARE(paxlume.exitStatus(), QProcess::NormalExit);
        QVERIFY2(paxlume.exitCode() == 0, output.constData());
    }
};

QTEST_GUILESS_MAIN(TestHostMain)
#include "tst_host_main.moc"
