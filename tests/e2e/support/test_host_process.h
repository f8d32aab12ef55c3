#pragma once

// One host of a multi-host test: paxlume_test_host started by scripts/netns-harness inside its
// own network, mount and PID namespace, with its own dbus-daemon and avahi-daemon. Commands go
// to its standard input as JSON lines; every JSON line it writes is kept as an event.

#include "core/domain/json/json_codec.h"

#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace paxlume::test {

// CTest's code for a skipped test.
constexpr int kSkipReturnCode = 77;

// Multi-host tests need root (network namespaces, veth links, a dbus-daemon and avahi-daemon per
// host). As another user this prints a SKIPPED banner for `program` (the test's argv[0]) and
// returns false, and the test exits with kSkipReturnCode. Each test decides this itself: CTest
// still runs a test whose fixture set-up was skipped.
bool multiHostTestCanRun(const char *program);

// Where the world of the current test run lives; read from the environment that the CTest
// fixture sets (PAXLUME_E2E_WORLD, PAXLUME_E2E_HARNESS, PAXLUME_TEST_HOST_BINARY).
struct HarnessWorld {
    QString name;
    QString harness;
    QString hostBinary;

    static std::optional<HarnessWorld> fromEnvironment(QString *missing);
    // Runs the harness with the given arguments and waits for it; true on success.
    bool run(const QStringList &arguments, QString *output = nullptr) const;
    // Puts HOST back on (or moves it to) a test address.
    bool setAddress(int host, const QString &addressWithPrefix) const;
    static QString defaultAddress(int host);
};

class TestHostProcess : public QObject {
public:
    TestHostProcess(
        const HarnessWorld &world, int host, const QString &dataDir, QStringList options = {});
    ~TestHostProcess() override;

    // Starts the host and waits (bounded) for its "ready" event.
    bool start(QString *error);
    // Sends a command and waits (bounded) for its reply; the reply, or none on time-out.
    std::optional<Json> request(Json command, int timeoutMs = 30000);
    // Waits (bounded) until an event from `from` on matches; its index, or -1.
    qsizetype waitForEvent(
        const std::function<bool(const Json &)> &matches, int timeoutMs, qsizetype from = 0);
    // Sends a command without waiting; its id, for replyTo().
    qint64 post(Json command);
    // The reply to a posted command, when it has come.
    std::optional<Json> replyTo(qint64 id) const;
    // Closes standard input, which makes the host dispose everything and exit.
    void stop();
    // Kills the host's namespace at once: every process in it gets SIGKILL.
    void kill();

    const QList<Json> &events() const { return _events; }
    int host() const { return _host; }
    QString stderrText() const { return QString::fromLocal8Bit(_stderr); }

private:
    void _onReadyRead();

    const HarnessWorld _world;
    const int _host;
    const QString _dataDir;
    const QStringList _options;
    QProcess _process;
    QByteArray _stdout;
    QByteArray _stderr;
    QList<Json> _events;
    qint64 _nextId = 1;
};

// The hosts of one test function, each with its data folder under one temporary root.
class TestHostGroup {
public:
    // Puts hosts 1..hostCount back on their test addresses and makes a fresh data root.
    bool reset(const HarnessWorld &world, int hostCount);
    // Starts a host (a warning when it does not become ready; its requests then fail).
    TestHostProcess &launch(int host, QStringList options = {});
    // Stops every host; with `report`, prints their events and standard error first.
    void clear(bool report);

private:
    HarnessWorld _world;
    std::unique_ptr<QTemporaryDir> _dataRoot;
    std::vector<std::unique_ptr<TestHostProcess>> _hosts;
};

} // namespace paxlume::test

// The main function of a multi-host test: skipped unless run as root, else QTEST_GUILESS_MAIN's.
#define PAXLUME_E2E_MAIN(TestObject)                                                               \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        if (!paxlume::test::multiHostTestCanRun(argv[0]))                                          \
            return paxlume::test::kSkipReturnCode;                                                 \
        QCoreApplication app(argc, argv);                                                          \
        TestObject test;                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
