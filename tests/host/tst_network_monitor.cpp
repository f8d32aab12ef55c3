// The network monitor: a scripted reachability source behind the real channels, and, as root,
// the system source in a network namespace of its own where a default route over a veth link
// comes and goes.

#include "host/network_monitor.h"
#include "host_test_support.h"

#include <QNetworkInformation>
#include <QProcess>

#include <unistd.h>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// Set only in the process started by defaultRouteFlipsReachability(). It tells
// reachabilityInsideNamespace() that it may change the network setup.
const char *const kNamespaceChildVariable = "PAXLUME_TEST_NETWORK_NAMESPACE_CHILD";

// Reports what the test tells it, each value on a later loop turn.
class ScriptedReachability final : public host::ReachabilitySource {
public:
    explicit ScriptedReachability(bool initial)
        : _initial(initial)
    {
    }
    // The first value goes through report() as well, so it arrives after start() has returned, and
    // whoever started the source is done with its own setup by then.
    void start() override { report(_initial); }
    void report(bool reachable)
    {
        // The source may be destroyed between posting and running, as when the listener cancels.
        // The QPointer is null by then and the value is dropped instead of being sent from a
        // deleted object.
        postLater([self = QPointer(this), reachable] {
            if (self)
                Q_EMIT self->reachabilityChanged(reachable);
        });
    }

private:
    bool _initial;
};

// Runs one "ip" command to its end, with its output passed through to the test log. A command that
// does not start, takes over ten seconds or returns an error aborts the process by qFatal(); the
// parent test then sees a crash where it requires a normal exit.
void runIp(const QStringList &arguments)
{
    QProcess ip;
    ip.setProcessChannelMode(QProcess::ForwardedChannels);
    ip.start(QStringLiteral("ip"), arguments);
    if (!ip.waitForFinished(10'000) || ip.exitCode() != 0)
        qFatal("ip %s failed", qPrintable(arguments.join(u' ')));
}

} // namespace

class TestNetworkMonitor : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sendsOneEventAtListenAndOnePerFlip()
    {
        // Watches the source without owning it and turns null when the source is destroyed, which
        // is checked below. It is declared before the host because the factory holds a reference
        // to it.
        QPointer<ScriptedReachability> source;
        host::HostDelegate::Options options;
        options.reachabilitySource = [&source] {
            auto created = std::make_unique<ScriptedReachability>(true);
            source = created.get();
            return created;
        };
        TestHost host(TestHost::Root::atLaunch, std::move(options));
        auto &monitor = host.delegate->networkMonitor();
        QVERIFY(!monitor.isRunning());

        auto events = std::make_unique<EventRecorder>(host.library, channel::kNetworkEvents);
        QTRY_COMPARE(events->events.size(), 1);
        QCOMPARE(events->events.first(), QVariant(QStringLiteral("changed")));
        // The source has already reported true, so the first value here repeats it and must send
        // nothing. The next two are flips, which gives 1 + 2 = 3 events in all.
        for (const bool reachable : {true, false, true})
            source->report(reachable);
        QTRY_COMPARE(monitor.lastReachable(), std::optional<bool>(true));
        QTRY_COMPARE(events->events.size(), 3);

        events.reset(); // cancel: the source and its value are dropped
        QTRY_VERIFY(!monitor.isRunning());
        QVERIFY(!source);
        QCOMPARE(monitor.lastReachable(), std::nullopt);

        // Listening again must send a first event again, although the last value before the cancel
        // was true as well. A value kept from the first round would make the new report look like
        // a repeat.
        events = std::make_unique<EventRecorder>(host.library, channel::kNetworkEvents);
        QTRY_COMPARE(events->events.size(), 1);
    }

    // Runs this same program again under "unshare --net", naming the one test function to run. The
    // changes to links and routes thus stay in a namespace that goes away with the child.
    void defaultRouteFlipsReachability()
    {
        if (geteuid() != 0)
            QSKIP("SKIPPED: needs root to make a network namespace (CI runs as root)");
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kNamespaceChildVariable), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.start(QStringLiteral("unshare"),
            {QStringLiteral("--net"), QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                QStringLiteral("reachabilityInsideNamespace")});
        // The minute has to cover all waits of the child, among them two of up to ten seconds for
        // the route changes, besides the "ip" commands.
        QVERIFY(child.waitForFinished(60'000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    }

    // Runs in the namespace that defaultRouteFlipsReachability makes.
    void reachabilityInsideNamespace()
    {
        // QTest runs this function in an ordinary run too, as it is a private slot like the
        // others. Without this guard the "ip" commands would change the network of the machine
        // itself.
        if (qEnvironmentVariableIsEmpty(kNamespaceChildVariable))
            QSKIP("runs inside the network namespace of defaultRouteFlipsReachability");
        int changes = 0;
        // The monitor asks this callback for a sink when it has a change to send. Returning no
        // sink while counting the requests observes the changes without needing a channel.
        host::NetworkMonitor monitor(host::NetworkMonitor::systemSource(), [&changes] {
            ++changes;
            return std::optional<EventSink>();
        });
        monitor.startMonitoringIfNeeded();
        // Can be asked only after monitoring has started, since instance() is null until a backend
        // has been loaded.
        if (QNetworkInformation::instance()
            && QNetworkInformation::instance()->backendName() != u"glib")
            QSKIP("the reachability backend does not watch this namespace's routes");
        // A new network namespace has no default route, so the first report must be false.
        QTRY_COMPARE(changes, 1);
        QCOMPARE(monitor.lastReachable(), std::optional<bool>(false));

        // A veth pair: dummy links need a kernel module that containers may lack.
        runIp({QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("paxlume0"),
            QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
            QStringLiteral("name"), QStringLiteral("paxlume1")});
        runIp({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("paxlume1"),
            QStringLiteral("up")});
        runIp({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("paxlume0"),
            QStringLiteral("up")});
        runIp({QStringLiteral("address"), QStringLiteral("add"), QStringLiteral("10.99.0.2/24"),
            QStringLiteral("dev"), QStringLiteral("paxlume0")});
        runIp({QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"),
            QStringLiteral("via"), QStringLiteral("10.99.0.1")});
        // No address is given to paxlume1, so nothing answers as the gateway. The default route
        // alone must turn reachability to true, with no traffic to prove it.
        QTRY_COMPARE_WITH_TIMEOUT(changes, 2, 10'000);
        QCOMPARE(monitor.lastReachable(), std::optional<bool>(true));

        runIp({QStringLiteral("route"), QStringLiteral("del"), QStringLiteral("default")});
        QTRY_COMPARE_WITH_TIMEOUT(changes, 3, 10'000);
        QCOMPARE(monitor.lastReachable(), std::optional<bool>(false));
    }
};

QTEST_MAIN(TestNetworkMonitor)
#include "tst_network_monitor.moc"
