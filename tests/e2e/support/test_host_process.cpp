/*
 * Runs each test host as a child process and turns its standard output into a growing list of JSON
 * events. Commands are written with a fresh id by post(), and request() finds the reply with that
 * id through waitForEvent(), which spins the Qt event loop so that _onReadyRead() can append new
 * events. Events are not removed during a host's life, so an index or size taken earlier stays
 * meaningful. TestHostGroup owns the hosts and their data root: reset() comes before launch(), and
 * clear() ends the hosts before it deletes their folders.
 */
#include "test_host_process.h"

#include <QTest>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace paxlume::test {

namespace {
// Used twice in start(), once for the process and once for its "ready" event, so a start can take
// up to 60 seconds.
constexpr int kReadyTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 15000;
} // namespace

// Looks at the effective user, so a program that runs with root's rights through sudo passes.
bool multiHostTestCanRun(const char *program)
{
    if (::geteuid() == 0)
        return true;
    const char *slash = std::strrchr(program, '/');
    std::fprintf(stderr,
        "SKIPPED %s\n"
        "************************************************************************\n"
        "* SKIPPED: multi-host tests need root (network namespaces, veth links, *\n"
        "* a private dbus-daemon and avahi-daemon per host). Run them as root.  *\n"
        "************************************************************************\n",
        slash ? slash + 1 : program);
    return false;
}

std::optional<HarnessWorld> HarnessWorld::fromEnvironment(QString *missing)
{
    // The values follow the order of the struct's fields: name, harness, host binary.
    HarnessWorld world {qEnvironmentVariable("PAXLUME_E2E_WORLD"),
        qEnvironmentVariable("PAXLUME_E2E_HARNESS"),
        qEnvironmentVariable("PAXLUME_TEST_HOST_BINARY")};
    // A variable that is set but empty counts as missing. `missing` is written without a check, so
    // it must point to a string.
    if (world.name.isEmpty() || world.harness.isEmpty() || world.hostBinary.isEmpty()) {
        *missing = QStringLiteral(
            "PAXLUME_E2E_WORLD, PAXLUME_E2E_HARNESS and PAXLUME_TEST_HOST_BINARY must be set "
            "(the CTest fixture sets them)");
        return std::nullopt;
    }
    return world;
}

bool HarnessWorld::run(const QStringList &arguments, QString *output) const
{
    QProcess process;
    // Error text goes into the same output as normal text, so `output` shows why a harness call
    // failed.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(harness, arguments);
    const bool finished = process.waitForFinished(60000);
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    // A time-out, a harness that could not be started, a crash and a non-zero exit code all give
    // false; `output` has by then been filled with whatever was read.
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool HarnessWorld::setAddress(int host, const QString &addressWithPrefix) const
{
    return run({QStringLiteral("address"), name, QString::number(host), addressWithPrefix});
}

QString HarnessWorld::defaultAddress(int host)
{
    return QStringLiteral("10.77.0.%1").arg(10 + host);
}

TestHostProcess::TestHostProcess(
    const HarnessWorld &world, int host, const QString &dataDir, QStringList options)
    : _world(world)
    , _host(host)
    , _dataDir(dataDir)
    , _options(std::move(options))
{
    connect(&_process, &QProcess::readyReadStandardOutput, this, &TestHostProcess::_onReadyRead);
    connect(&_process, &QProcess::readyReadStandardError, this,
        [this] { _stderr.append(_process.readAllStandardError()); });
}

TestHostProcess::~TestHostProcess()
{
    // Stopping here, in the destructor's body, lets the process end while the buffers and the
    // event list that its output handlers write to still exist.
    stop();
}

bool TestHostProcess::start(QString *error)
{
    // For host 1 the harness gets: run, world name, 1, data folder, the options, "--", host
    // binary. The "--" parts the harness's own options from the program to run.
    QStringList arguments {QStringLiteral("run"), _world.name, QString::number(_host), _dataDir};
    arguments += _options;
    arguments << QStringLiteral("--") << _world.hostBinary;
    _process.start(_world.harness, arguments);
    if (!_process.waitForStarted(kReadyTimeoutMs)) {
        *error = QStringLiteral("cannot start the harness: ") + _process.errorString();
        return false;
    }
    const qsizetype ready = waitForEvent(
        [](const Json &event) { return event.value("event", "") == "ready"; }, kReadyTimeoutMs);
    // A host that exits early lands here without using up the time-out, because waitForEvent()
    // gives up once the process is gone; its standard error then goes into the message.
    if (ready < 0) {
        *error = QStringLiteral("host %1 did not become ready: %2").arg(_host).arg(stderrText());
        return false;
    }
    return true;
}

qint64 TestHostProcess::post(Json command)
{
    const qint64 id = _nextId++;
    // Replaces an "id" the caller may have set, so ids stay unique within this host and a reply
    // matches one command.
    command["id"] = id;
    _process.write(jsonToCompactText(command) + '\n');
    return id;
}

std::optional<Json> TestHostProcess::replyTo(qint64 id) const
{
    for (const Json &event : _events) {
        // Ids start at 1, so the default of -1 keeps a reply without an id from matching a posted
        // command.
        if (event.value("event", "") == "reply" && event.value("id", qint64(-1)) == id)
            return event;
    }
    return std::nullopt;
}

std::optional<Json> TestHostProcess::request(Json command, int timeoutMs)
{
    const qint64 id = post(std::move(command));
    const qsizetype index = waitForEvent(
        [id](const Json &event) {
            return event.value("event", "") == "reply" && event.value("id", qint64(-1)) == id;
        },
        timeoutMs);
    // No value means that no reply came, by time-out or because the host ended. A command that
    // failed in the host still returns its reply, so callers must check "ok" as well.
    if (index < 0)
        return std::nullopt;
    return _events.at(index);
}

qsizetype TestHostProcess::waitForEvent(
    const std::function<bool(const Json &)> &matches, int timeoutMs, qsizetype from)
{
    qsizetype found = -1;
    (void)QTest::qWaitFor(
        [&] {
            // Recorded events are scanned before the process state is looked at, so an event from
            // a host that has since exited is still found. Each poll starts again at `from`, so
            // `matches` can see the same event many times and must not count calls.
            for (qsizetype index = std::max<qsizetype>(from, 0); index < _events.size(); ++index) {
                if (matches(_events.at(index))) {
                    found = index;
                    return true;
                }
            }
            // Returning true here only ends the wait early; `found` stays -1, which is why the
            // result of qWaitFor() is ignored.
            return _process.state() == QProcess::NotRunning;
        },
        timeoutMs);
    return found;
}

void TestHostProcess::stop()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    // Goes from gentle to hard: end of input, then SIGTERM, then SIGKILL, with up to 15 seconds
    // after each, so at most 45 in all. When SIGTERM was enough, the last wait returns at once.
    _process.closeWriteChannel();
    if (!_process.waitForFinished(kStopTimeoutMs)) {
        _process.terminate();
        if (!_process.waitForFinished(kStopTimeoutMs))
            _process.kill();
        _process.waitForFinished(kStopTimeoutMs);
    }
}

// The harness execs into `unshare --kill-child`, whose death takes the namespace's first
// process and with it every process of the host.
void TestHostProcess::kill()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.kill();
    // Waits for the exit so that a test can launch the host again on the same folder after this
    // returns.
    _process.waitForFinished(kStopTimeoutMs);
}

void TestHostProcess::_onReadyRead()
{
    // Output arrives in pieces that need not end at a line break. From `{"a":1}\n{"b"` the loop
    // makes one event and leaves `{"b"` in the buffer until the rest comes.
    _stdout.append(_process.readAllStandardOutput());
    qsizetype newline;
    while ((newline = _stdout.indexOf('\n')) >= 0) {
        const QByteArray line = _stdout.left(newline);
        _stdout.remove(0, newline + 1);
        try {
            _events.append(parseJsonObjectText(line));
        } catch (const JsonFormatError &) {
            // Keeps a line that is not a JSON object as an event of its own, so stray output shows
            // up in the report of clear().
            _events.append(Json {{"event", "unparsed"}, {"line", line.toStdString()}});
        }
    }
}

bool TestHostGroup::reset(const HarnessWorld &world, int hostCount)
{
    // launch() reads this copy and the data root made below, so it must not be called before
    // reset() has succeeded.
    _world = world;
    for (int host = 1; host <= hostCount; ++host) {
        if (!world.setAddress(host, HarnessWorld::defaultAddress(host) + QStringLiteral("/24")))
            return false;
    }
    // Replacing the pointer deletes an earlier root with its contents, so clear() belongs before a
    // second reset().
    _dataRoot = std::make_unique<QTemporaryDir>();
    return _dataRoot->isValid();
}

TestHostProcess &TestHostGroup::launch(int host, QStringList options)
{
    // The folder depends on the host number alone: launching host 1 again after kill() finds the
    // data that the first run left in "host1".
    auto process = std::make_unique<TestHostProcess>(
        _world, host, _dataRoot->filePath(QStringLiteral("host%1").arg(host)), std::move(options));
    QString error;
    if (!process->start(&error))
        qWarning("%s", qPrintable(error));
    // A host that failed to start is kept too, so its standard error reaches the report. The
    // vector holds pointers, so references returned earlier stay valid as it grows, until clear().
    _hosts.push_back(std::move(process));
    return *_hosts.back();
}

void TestHostGroup::clear(bool report)
{
    if (report) {
        for (const auto &host : _hosts) {
            std::fprintf(stderr, "--- host %d events:\n", host->host());
            for (const Json &event : host->events())
                std::fprintf(stderr, "%s\n", jsonToCompactText(event).constData());
            std::fprintf(
                stderr, "--- host %d stderr:\n%s\n", host->host(), qPrintable(host->stderrText()));
        }
    }
    // Destroying a host stops it and waits, so this must come before the data root is removed;
    // otherwise running hosts would lose their files.
    _hosts.clear();
    _dataRoot.reset();
}

} // namespace paxlume::test
