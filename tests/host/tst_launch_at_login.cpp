// Launch at login in a temporary configuration folder, with a runner that records the systemctl
// calls and answers on a later loop turn.

#include "host/launch_at_login.h"
#include "host_test_support.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace paxlume;
using namespace paxlume::test;

namespace {

const QString kStartup = channel::kStartup;
// Taken from the class, so the paths and the expected systemctl calls below follow a change of the
// unit's name.
const QString kUnit = host::LaunchAtLogin::kUnitFileName;

// Stands in for systemctl: it notes each call as one line and returns the status set for its verb,
// without touching the user's real services.
class RecordingRunner final : public host::CommandRunner {
public:
    // The arguments are taken by value, so the coroutine owns them across its suspension.
    QCoro::Task<int> run(QStringList arguments) override
    {
        calls.append(arguments.join(u' '));
        // The verb is the second argument, after "--user": for "--user daemon-reload" the lookup
        // is "daemon-reload". A verb with no entry succeeds with 0.
        const int status = statuses.value(arguments.value(1), 0);
        // Even a zero sleep suspends the coroutine, so the code under test has to await the status
        // and can't get by on an immediate answer.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        co_return status;
    }

    QStringList calls;
    QHash<QString, int> statuses; // by verb
};

// A file that can't be opened reads as empty, so the content checks fail on it without a separate
// check for existence.
QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void writeFile(const QString &path, const QByteArray &content)
{
    // The parent folders are made first, so tests can write below an empty configuration folder.
    // Opening for writing empties an existing file.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}

// A non-empty folder where a file should be: neither written over nor removed, even by root.
void blockWithFolder(const QString &path)
{
    // writeFile() makes the parents of "keep", so the path itself becomes a folder, and the file
    // inside keeps it from being removed as an empty one.
    writeFile(path + QStringLiteral("/keep"), "x");
}

// One launch-at-login object behind a real channel, called from the library's end as the
// application would. The member order matters: the registry is built from the link, and the runner
// must exist before it is handed to the startup object.
struct StartupHost {
    explicit StartupHost(
        const QString &configHome, const QString &executable = QStringLiteral("/usr/bin/paxlume"))
        : runner(std::make_shared<RecordingRunner>())
        , startup({configHome, executable, runner})
    {
        // The methods are added to the table before create() sets up the channels.
        startup.addMethods(registry.methods(kStartup));
        registry.create();
    }

    // Returns the finished outcome, success or failure, so each test can judge it. No answer at
    // all aborts the run, as there would be no outcome to look at.
    std::shared_ptr<Outcome<QVariant>> setEnabled(const QVariant &enabled)
    {
        auto outcome = observe(link.library().invokeMethod(
            kStartup, QStringLiteral("setEnabled"), QVariantMap {{"enabled", enabled}}));
        if (!waitDone(outcome))
            qFatal("setEnabled did not answer");
        return outcome;
    }
    bool isEnabled()
    {
        return awaitResult(link.library().invokeMethod(kStartup, QStringLiteral("isEnabled")))
            .toBool();
    }

    ChannelLink link;
    host::ChannelRegistry registry {link.host()};
    std::shared_ptr<RecordingRunner> runner;
    host::LaunchAtLogin startup;
};

} // namespace

class TestLaunchAtLogin : public QObject {
    Q_OBJECT

private:
    QString entryPath() const { return _config->path() + "/autostart/com.torvell.paxlume.desktop"; }
    QString unitPath() const { return _config->path() + "/systemd/user/" + kUnit; }

private Q_SLOTS:
    // Runs before every test function and every data row. Replacing the pointer deletes the
    // previous folder, so no entry or unit carries over.
    void init() { _config = std::make_unique<QTemporaryDir>(); }

    void enablingWritesTheAutostartEntry()
    {
        StartupHost host(_config->path());
        writeFile(unitPath(), "[Service]\n"); // left from an earlier fallback
        QVERIFY(host.setEnabled(true)->succeeded());
        const QString entry = readFile(entryPath());
        QVERIFY(entry.startsWith(u"[Desktop Entry]\n"));
        QVERIFY(entry.contains(u"\nExec=\"/usr/bin/paxlume\"\n"));
        // Of the two ways to start, only one may remain: with the entry written, the old unit is
        // disabled and its file removed, or both would apply at login.
        QVERIFY(!QFile::exists(unitPath()));
        QCOMPARE(host.runner->calls, QStringList {"--user disable " + kUnit});
        QVERIFY(host.isEnabled());
    }

    void anEntryForAMovedProgramIsWrittenAnew()
    {
        {
            StartupHost before(_config->path(), QStringLiteral("/opt/old/paxlume"));
            QVERIFY(before.setEnabled(true)->succeeded());
        }
        StartupHost moved(_config->path(), QStringLiteral("/opt/new place/paxlume"));
        // The entry still names the old program, yet counts as enabled: the state comes from the
        // entry's being there and active, not from its path. Enabling again is what corrects the
        // path.
        QVERIFY(moved.isEnabled());
        QVERIFY(moved.setEnabled(true)->succeeded());
        QVERIFY(readFile(entryPath()).contains(u"\nExec=\"/opt/new place/paxlume\"\n"));
    }

    void enablingFallsBackToTheSystemdUnit()
    {
        StartupHost host(_config->path());
        // The entry can't be written over this folder, which forces the second way.
        blockWithFolder(entryPath());
        QVERIFY(host.setEnabled(true)->succeeded());
        const QString unit = readFile(unitPath());
        QVERIFY(unit.contains(u"\nExecStart=\"/usr/bin/paxlume\"\n"));
        QVERIFY(unit.contains(u"\nWantedBy=graphical-session.target\n"));
        // The reload comes before the enable, so that systemd knows the new unit file when asked
        // to enable it.
        QCOMPARE(
            host.runner->calls, QStringList({"--user daemon-reload", "--user enable " + kUnit}));
        QVERIFY(host.isEnabled());

        // A reload that fails is retried once after a disable; nothing ever starts the unit now.
        host.runner->calls.clear();
        // The status belongs to the verb, so both reloads fail. The unit is enabled all the same
        // and the caller sees success: a failed reload alone is not an error.
        host.runner->statuses.insert("daemon-reload", 1);
        QVERIFY(host.setEnabled(true)->succeeded());
        QCOMPARE(host.runner->calls,
            QStringList({"--user daemon-reload", "--user disable " + kUnit, "--user daemon-reload",
                "--user enable " + kUnit}));
    }

    void disablingRemovesBoth()
    {
        StartupHost host(_config->path());
        QVERIFY(host.setEnabled(false)->succeeded());
        // The disable is sent even when there is neither an entry nor a unit, and having nothing
        // to remove counts as success.
        QCOMPARE(host.runner->calls, QStringList {"--user disable " + kUnit});
        QVERIFY(!host.isEnabled());

        writeFile(entryPath(), "[Desktop Entry]\nExec=x\n");
        writeFile(unitPath(), "[Service]\n");
        QVERIFY(host.isEnabled());
        QVERIFY(host.setEnabled(false)->succeeded());
        QVERIFY(!QFile::exists(entryPath()));
        QVERIFY(!QFile::exists(unitPath()));
        QVERIFY(!host.isEnabled());
    }

    void disablingFailsOnlyWhenBothWaysFail()
    {
        StartupHost host(_config->path());
        blockWithFolder(unitPath());
        // The unit can't be removed here, but the entry, which doesn't exist, counts as handled,
        // and one way is enough.
        QVERIFY(host.setEnabled(false)->succeeded()); // the entry was handled

        // Now neither path can be cleared, and only then does the error reach the library.
        blockWithFolder(entryPath());
        const auto outcome = host.setEnabled(false);
        const auto error = failureAs<PlatformException>(*outcome);
        QVERIFY(error);
        QCOMPARE(error->code(), QStringLiteral("startup_error"));
        QCOMPARE(error->message(), QStringLiteral("Unable to update startup setting."));
        QCOMPARE(error->details(),
            QVariant(QStringLiteral(
                "Failed to disable startup using both native and LaunchAgent modes.")));
    }

    void aWriteFailureReachesTheLibrary()
    {
        StartupHost host(_config->path());
        // Files where the folders should be.
        writeFile(_config->path() + "/autostart", "x");
        // Both folders are blocked, since with only the first one blocked the systemd unit would
        // step in and enabling would succeed.
        writeFile(_config->path() + "/systemd", "x");
        const auto error = failureAs<PlatformException>(*host.setEnabled(true));
        QVERIFY(error);
        QCOMPARE(error->code(), QStringLiteral("startup_error"));
        QVERIFY2(error->details().toString().contains(u"Unable to create the folder"),
            qPrintable(error->details().toString()));
        QVERIFY(!host.isEnabled());
        // The unit file was never written, so there was nothing for systemctl to reload or enable.
        QVERIFY(host.runner->calls.isEmpty());
    }

    void enabledFollowsTheEntry_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("plain") << QByteArray("[Desktop Entry]\nExec=x\n") << true;
        QTest::newRow("hidden") << QByteArray("[Desktop Entry]\nHidden=true\n") << false;
        QTest::newRow("switched off in GNOME")
            << QByteArray("[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n") << false;
        // Hidden counts only in the "[Desktop Entry]" group; the same key under an action must not
        // switch the entry off.
        QTest::newRow("hidden in another group")
            << QByteArray("[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n") << true;
    }
    void enabledFollowsTheEntry()
    {
        QFETCH(QByteArray, entry);
        QFETCH(bool, enabled);
        StartupHost host(_config->path());
        writeFile(entryPath(), entry);
        QCOMPARE(host.isEnabled(), enabled);
        // An entry that is present but switched off must not be taken for done: enabling has to
        // replace its content.
        if (!enabled) {
            // Enabling rewrites it.
            QVERIFY(host.setEnabled(true)->succeeded());
            QVERIFY(host.isEnabled());
        }
    }

    void badArguments()
    {
        StartupHost host(_config->path());
        // The flag must be a real boolean. A plain conversion would turn the text "yes" into true
        // and hide the caller's mistake.
        const auto error = failureAs<PlatformException>(*host.setEnabled(QStringLiteral("yes")));
        QVERIFY(error);
        QCOMPARE(error->code(), QStringLiteral("bad_args"));
        QCOMPARE(error->message(), QStringLiteral("Missing enabled flag"));
    }

    void pathsRunUnchanged_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("exec");
        QTest::addColumn<QString>("execStart");
        // Written out: the file's text, with C++ escapes only.
        QTest::newRow("spaces, percent and dollar") << "/tmp/My App%/pax$lume"
                                                    << "\"/tmp/My App%%/pax\\\\$lume\""
                                                    << "\"/tmp/My App%%/pax$$lume\"";
        // The desktop file escapes twice, once for the quoted argument and once for the file's
        // string value: the single backslash in the path becomes two, then four. The unit escapes
        // once, giving two, and leaves the backquote as it is.
        QTest::newRow("quote, backquote and backslash") << "/opt/a\"b`c\\d"
                                                        << "\"/opt/a\\\\\"b\\\\`c\\\\\\\\d\""
                                                        << "\"/opt/a\\\"b`c\\\\d\"";
    }
    void pathsRunUnchanged()
    {
        QFETCH(QString, path);
        QFETCH(QString, exec);
        QFETCH(QString, execStart);
        QCOMPARE(host::LaunchAtLogin::desktopExecArgument(path), exec);
        QCOMPARE(host::LaunchAtLogin::systemdExecArgument(path), execStart);
        // A path with a line break has no form that fits on the one Exec line, so the result is
        // empty instead of a broken entry.
        QCOMPARE(host::LaunchAtLogin::desktopExecArgument("/a\nb"), std::nullopt);

        StartupHost host(_config->path(), path);
        QVERIFY(host.setEnabled(true)->succeeded());
        QVERIFY(readFile(entryPath()).contains("\nExec=" + exec + "\n"));
    }

    void aRunnerThatCannotStartCountsMinusOne()
    {
        const QByteArray path = qgetenv("PATH");
        // The search path is now just the empty configuration folder, so systemctl can't be found
        // and the process fails to start.
        qputenv("PATH", _config->path().toUtf8());
        host::SystemctlRunner runner;
        const int status
            = awaitResult(runner.run({QStringLiteral("--user"), QStringLiteral("daemon-reload")}));
        // Restored before the comparison, because a failing QCOMPARE returns at once and would
        // leave the changed PATH to later code.
        qputenv("PATH", path);
        QCOMPARE(status, -1);
    }

private:
    std::unique_ptr<QTemporaryDir> _config;
};

QTEST_MAIN(TestLaunchAtLogin)
#include "tst_launch_at_login.moc"
