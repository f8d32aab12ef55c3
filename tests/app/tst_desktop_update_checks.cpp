// The desktop update checks: which feed is configured and when, the appcast facility against a
// loopback feed server, and the root view's part (throttled background checks, the tray's check
// through the host, the answers to a check the user asked for).

#include "support/async_test_support.h"
#include "support/fake_host.h"
#include "support/fake_http_server.h"

#include "app/desktop_update_checks.h"
#include "channels/channel_errors.h"
#include "core/services/app_remote_config_service.h"
#include "core/services/desktop_auto_update_service.h"
#include "core/services/updates/appcast_updater.h"

#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

using Kind = DesktopUpdateEvent::Kind;

// Passed to the service as its built-in feed. The tests expect it back whenever the remote value
// is missing, blank, not https or cannot be loaded.
const QString kBuiltIn = QStringLiteral("https://updates.example.org/appcast.xml");
const QString kDesktopUpdates = QStringLiteral("paxlume/desktop_updates");

// The remote configuration as the backend would give it, on a later turn.
class FakeRemoteConfig final : public AppRemoteConfigService {
public:
    FakeRemoteConfig()
        : AppRemoteConfigService(nullptr)
    {
    }

    // Empty stands for a backend that names no feed. It is read anew on each load, so a test can
    // change the answer between two calls.
    std::optional<QString> feedUrl;
    // When set, load() throws and feedUrl is ignored.
    bool fails = false;
    int loads = 0;

    QCoro::Task<AppRolloutConfig> load() override
    {
        ++loads;
        // Suspending first makes the caller deal with an answer that is not there yet; fails and
        // feedUrl are read only after the turn.
        co_await laterTurn();
        if (fails)
            throw std::runtime_error("offline");
        AppRolloutConfig config;
        config.desktopUpdateFeedUrl = feedUrl;
        co_return config;
    }
};

// The facility's calls, in order; events sent by the test.
class RecordingUpdater final : public DesktopReleaseUpdater {
public:
    // One list for all three methods, as "feed <url>", "interval <seconds>" and "check", so that a
    // single comparison covers both the arguments and the order.
    QStringList calls;
    Broadcaster<DesktopUpdateEvent> eventSource;

    QCoro::Task<void> setFeedUrl(QString feedUrl) override
    {
        // The entry is written after the suspension, so finding it in the list shows that the call
        // was carried through and not just started.
        co_await laterTurn();
        calls.append(QStringLiteral("feed ") + feedUrl);
    }
    QCoro::Task<void> setScheduledCheckInterval(qint64 seconds) override
    {
        co_await laterTurn();
        calls.append(QStringLiteral("interval %1").arg(seconds));
    }
    QCoro::Task<void> checkForUpdates() override
    {
        co_await laterTurn();
        calls.append(QStringLiteral("check"));
    }
    Stream<DesktopUpdateEvent> events() const override { return eventSource.stream(); }

    // Matches by prefix, so "feed" counts feed calls whatever their URL.
    int count(const QString &prefix) const
    {
        return int(std::count_if(calls.begin(), calls.end(),
            [&](const QString &call) { return call.startsWith(prefix); }));
    }
};

// The items are pasted in as they are, which lets a test add padding between them. The sparkle
// prefix must be declared here because item() uses it for its attributes.
QByteArray feedWith(const QByteArray &items)
{
    return "<?xml version=\"1.0\"?>\n"
           "<rss version=\"2.0\" "
           "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
           "<channel><title>Paxlume</title>"
        + items + "</channel></rss>";
}

// Builds one release whose version appears in the title, the link, the enclosure's URL and
// sparkle:version.
QByteArray item(const QByteArray &version, const QByteArray &os = "linux")
{
    // An empty os leaves the attribute out altogether instead of writing an empty one, which gives
    // the tests an item that names no system.
    const QByteArray osAttribute = os.isEmpty() ? QByteArray() : " sparkle:os=\"" + os + "\"";
    return "<item><title>" + version + "</title><link>https://example.org/releases/" + version
        + "</link><enclosure url=\"https://example.org/paxlume-" + version + ".tar.gz\""
        + osAttribute + " sparkle:version=\"" + version + "\" length=\"1\"/></item>";
}

struct Toast {
    AppNotificationTone tone;
    QString message;
};

} // namespace

// QFETCH and addColumn carry Kind inside a QVariant, which needs the type to be known to the
// meta-type system. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Kind)

class TestDesktopUpdateChecks : public QObject {
    Q_OBJECT

private:
    // Members are destroyed in reverse order, so checks has to stay last: the view goes first,
    // while the host, the clock and the toast list it was given still exist.
    struct Checks {
        std::shared_ptr<FakeRemoteConfig> remote = std::make_shared<FakeRemoteConfig>();
        std::shared_ptr<RecordingUpdater> updater = std::make_shared<RecordingUpdater>();
        std::shared_ptr<DesktopAutoUpdateService> service;
        FakeHost host;
        ManualClock clock;
        QList<Toast> toasts;
        std::unique_ptr<DesktopUpdateChecks> checks;
    };

    // Wires a view to the fakes. An empty builtIn, with no remote feed set, gives a build that has
    // no feed at all.
    static std::unique_ptr<Checks> makeChecks(const QString &builtIn = kBuiltIn)
    {
        auto checks = std::make_unique<Checks>();
        checks->service
            = std::make_shared<DesktopAutoUpdateService>(checks->remote, checks->updater, builtIn);
        // The callback needs an address that outlives this function. The struct is on the heap, so
        // the pointer stays good when the unique_ptr is returned, and the struct owns the view
        // that holds the callback.
        Checks *raw = checks.get();
        checks->checks = std::make_unique<DesktopUpdateChecks>(DesktopUpdateChecks::Dependencies {
            checks->service, DesktopUpdateBridge(checks->host.library()),
            AppWindowService(checks->host.library()), checks->clock,
            [raw](AppNotificationTone tone, const QString &message) {
                raw->toasts.append({tone, message});
            }});
        return checks;
    }

    // For tasks that should simply finish. Tests that look at a task halfway, or expect it to
    // throw, use observe() instead. The task is moved because it cannot be copied.
    template <typename T>
    static T run(QCoro::Task<T> task)
    {
        return awaitResult(std::move(task));
    }

    // Gives queued events and then posted work a chance to run. Tests call it before asserting
    // that nothing happened, since a QTRY_ macro would pass at once there and miss a late effect.
    static void flush()
    {
        QTest::qWait(0);
        runPostedWork();
    }

private Q_SLOTS:
    // Each row gives the remote value, whether loading it fails, the built-in feed and the feed
    // that should win; an empty expected means that no feed is configured.
    void configureResolvesTheFeed_data()
    {
        QTest::addColumn<std::optional<QString>>("remote");
        QTest::addColumn<bool>("remoteFails");
        QTest::addColumn<QString>("builtIn");
        QTest::addColumn<std::optional<QString>>("expected");
        const std::optional<QString> none;
        const QString remote = QStringLiteral("https://cdn.example.org/feed.xml");
        // Surrounding spaces and the line break are trimmed, so the facility gets the bare URL.
        QTest::newRow("remote padded") << std::optional<QString>("  " + remote + "\n") << false
                                       << kBuiltIn << std::optional<QString>(remote);
        QTest::newRow("remote blank")
            << std::optional<QString>("   ") << false << kBuiltIn << std::optional(kBuiltIn);
        QTest::newRow("no remote") << none << false << kBuiltIn << std::optional(kBuiltIn);
        // The remote URL is valid here, so falling back to the built-in feed can only come from
        // the failed load.
        QTest::newRow("load failed")
            << std::optional<QString>(remote) << true << kBuiltIn << std::optional(kBuiltIn);
        // A remote feed that is not https is passed over in favour of the built-in one; it does
        // not make configuring fail.
        QTest::newRow("remote not https")
            << std::optional<QString>("http://cdn.example.org/feed.xml") << false << kBuiltIn
            << std::optional(kBuiltIn);
        QTest::newRow("nothing at all") << none << false << QString() << none;
        QTest::newRow("built-in padded")
            << none << false << QString(" " + kBuiltIn + " ") << std::optional(kBuiltIn);
    }

    void configureResolvesTheFeed()
    {
        QFETCH(std::optional<QString>, remote);
        QFETCH(bool, remoteFails);
        QFETCH(QString, builtIn);
        QFETCH(std::optional<QString>, expected);
        auto remoteConfig = std::make_shared<FakeRemoteConfig>();
        remoteConfig->feedUrl = remote;
        remoteConfig->fails = remoteFails;
        auto updater = std::make_shared<RecordingUpdater>();
        DesktopAutoUpdateService service(remoteConfig, updater, builtIn);

        // configure() reports whether a feed was found, so its result must agree with whether the
        // row expects one.
        QCOMPARE(run(service.configure()), expected.has_value());
        QCOMPARE(run(service.resolvedFeedUrl()), expected);
        if (expected) {
            // The whole list is compared: resolving the feed once more in the line above must not
            // configure the facility a second time. The interval is in seconds, so 3600 is one
            // hour.
            QCOMPARE(updater->calls,
                (QStringList {QStringLiteral("feed ") + *expected, "interval 3600"}));
        } else {
            QVERIFY(updater->calls.isEmpty());
            // Without a feed the check reports false instead of throwing.
            QVERIFY(!run(service.checkForUpdates()));
        }
    }

    void theSameFeedIsGivenOnce()
    {
        auto remoteConfig = std::make_shared<FakeRemoteConfig>();
        auto updater = std::make_shared<RecordingUpdater>();
        DesktopAutoUpdateService service(remoteConfig, updater, kBuiltIn);
        // Three rounds with an unchanged feed must leave just one feed call and one interval call.
        for (int i = 0; i < 3; ++i)
            QVERIFY(run(service.configure()));
        QCOMPARE(updater->calls, (QStringList {"feed " + kBuiltIn, "interval 3600"}));

        // A check resolves the feed again before it runs. The first two entries are skipped with
        // mid(2); after them come the new feed, its interval and only then the check, so the check
        // already uses the new feed.
        remoteConfig->feedUrl = QStringLiteral("https://cdn.example.org/other.xml");
        QVERIFY(run(service.checkForUpdates()));
        QCOMPARE(updater->calls.mid(2),
            (QStringList {"feed https://cdn.example.org/other.xml", "interval 3600", "check"}));
    }

    void backgroundChecksAreThrottled()
    {
        auto checks = makeChecks();
        // After the first frame: forced. Then back to the foreground at 10 s and 21 s.
        run(checks->checks->checkForAppUpdates(true));
        checks->clock.advanceMs(10'000);
        run(checks->checks->checkForAppUpdates());
        checks->clock.advanceMs(11'000);
        run(checks->checks->checkForAppUpdates());
        // Three requests, two checks: the first at 0 s and the one at 21 s. Were a gap of 10 s
        // enough, the gap of 11 s after it would be enough too, and the count would be 3.
        QCOMPARE(checks->updater->count("check"), 2);
        // A forced check is never throttled.
        run(checks->checks->checkForAppUpdates(true));
        // The clock has not moved since the check before, so only the force flag can let this one
        // through.
        QCOMPARE(checks->updater->count("check"), 3);
        QVERIFY(!checks->checks->isCheckRunning());
        QVERIFY(checks->checks->isUpdaterConfigured());
        // Several checks ran, yet the unchanged feed was handed over once.
        QCOMPARE(checks->updater->count("feed"), 1);
        QVERIFY(checks->toasts.isEmpty());
    }

    void aFailingCheckClearsTheRunningMark()
    {
        auto checks = makeChecks();
        checks->remote->fails = true;
        // The built-in feed still configures; make the facility itself fail instead.
        class FailingUpdater final : public DesktopReleaseUpdater {
        public:
            Broadcaster<DesktopUpdateEvent> source;
            // Both setup calls succeed at once, which leaves checkForUpdates() as the only step
            // that can fail.
            QCoro::Task<void> setFeedUrl(QString) override { co_return; }
            QCoro::Task<void> setScheduledCheckInterval(qint64) override { co_return; }
            QCoro::Task<void> checkForUpdates() override
            {
                // Failing on a later turn sends the exception through a suspended caller, as a
                // real network failure would.
                co_await laterTurn();
                throw std::runtime_error("facility broke");
            }
            Stream<DesktopUpdateEvent> events() const override { return source.stream(); }
        };
        auto service = std::make_shared<DesktopAutoUpdateService>(
            checks->remote, std::make_shared<FailingUpdater>(), kBuiltIn);
        // A view of its own, since the one from makeChecks() is tied to the recording updater. It
        // borrows the host and the clock from there and gets an empty toast callback.
        DesktopUpdateChecks view({service, DesktopUpdateBridge(checks->host.library()),
            AppWindowService(checks->host.library()), checks->clock, {}});
        // observe() keeps the exception in the outcome, where run() would not let the test go on
        // to look at the view's state.
        auto outcome = observe(view.checkForAppUpdates(true));
        QVERIFY(waitDone(outcome));
        // The failure is passed on to the caller with its text unchanged, and the running mark is
        // cleared all the same.
        QCOMPARE(outcome->failureText(), QStringLiteral("facility broke"));
        QVERIFY(!view.isCheckRunning());
    }

    void trayCheckGoesToTheHostOnce()
    {
        auto checks = makeChecks();
        std::optional<MethodReply> pending;
        // Keeping the reply holds the host's call open, so the test decides when the host's check
        // ends.
        checks->host.answerLater(kDesktopUpdates, QStringLiteral("checkForUpdates"),
            [&pending](MethodCall, MethodReply reply) { pending.emplace(std::move(reply)); });
        checks->checks->initState();

        auto first = observe(checks->checks->handleManualDesktopUpdateCheck());
        // The feed has to be resolved first, which takes later turns, so the host's call does not
        // arrive at once.
        QTRY_VERIFY(pending.has_value());
        QVERIFY(checks->checks->isNativeUpdaterRunning());
        // A second click while the host's call runs adds nothing.
        auto second = observe(checks->checks->handleManualDesktopUpdateCheck());
        // The second task ends while the host's reply is still held back, so it does not queue
        // behind the first.
        QVERIFY(waitDone(second));
        QCOMPARE(checks->host.calls(kDesktopUpdates).size(), 1);
        // The host receives the resolved feed under the key feedURL.
        QCOMPARE(checks->host.calls(kDesktopUpdates).at(0).arguments,
            QVariant(QVariantMap {{"feedURL", kBuiltIn}}));

        // Answering the held call lets the first task finish and clears its running mark.
        pending->success();
        QVERIFY(waitDone(first));
        QVERIFY(!checks->checks->isNativeUpdaterRunning());
        // The host answers its check itself: the next background check's answer, even one that
        // finds a release, shows nothing and asks the host for nothing more.
        QVERIFY(!checks->checks->isManualCheckPending());
        DesktopUpdateEvent available {Kind::updateAvailable, {},
            AppcastRelease {QStringLiteral("9.0"), QUrl("https://example.org/9.0")}};
        // With no check pending from the user, both events count as background answers. The same
        // updateNotAvailable event would show a toast if a manual check were pending.
        checks->updater->eventSource.add(available);
        checks->updater->eventSource.add({Kind::updateNotAvailable, {}, {}});
        flush();
        QCOMPARE(checks->host.calls(kDesktopUpdates).size(), 1);
        QVERIFY(checks->toasts.isEmpty());
        checks->checks->dispose();
    }

    void trayCheckWithoutAFeedOrAHost()
    {
        // Neither a remote nor a built-in feed, so the user gets a message instead of a check and
        // nothing is left pending.
        auto unconfigured = makeChecks(QString());
        unconfigured->checks->initState();
        run(unconfigured->checks->handleManualDesktopUpdateCheck());
        QCOMPARE(unconfigured->toasts.size(), 1);
        QCOMPARE(unconfigured->toasts[0].message,
            QStringLiteral("Desktop updates are not configured for this build yet."));
        QVERIFY(!unconfigured->checks->isManualCheckPending());

        auto hostless = makeChecks();
        // The host refuses the call. The view has to turn that into an error toast, as run()
        // expects the task to end normally.
        hostless->host.answerError(kDesktopUpdates, QStringLiteral("checkForUpdates"),
            QStringLiteral("bad_args"), QStringLiteral("Missing desktop update feed URL."));
        hostless->checks->initState();
        run(hostless->checks->handleManualDesktopUpdateCheck());
        QCOMPARE(hostless->toasts.size(), 1);
        QCOMPARE(hostless->toasts[0].tone, AppNotificationTone::error);
        // Only the fixed beginning is compared, so the text after the colon may vary.
        QVERIFY(hostless->toasts[0].message.startsWith(
            QStringLiteral("Unable to start the desktop update right now: ")));
        QVERIFY(!hostless->checks->isNativeUpdaterRunning());
    }

    // An empty error leaves the event's error unset and an empty toast means that none may appear.
    // hostCalls counts the calls the event itself causes, not the one made by the tray check.
    void eventTable_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<bool>("manualPending");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<int>("hostCalls");
        // Without a text of its own the error falls back to a general sentence; the next row shows
        // that a given text is used as it is.
        QTest::newRow("error, manual") << Kind::error << true << QString()
                                       << "Unable to check for desktop updates right now." << 0;
        QTest::newRow("error text, manual")
            << Kind::error << true << "The update feed could not be downloaded."
            << "The update feed could not be downloaded." << 0;
        QTest::newRow("error, background") << Kind::error << false << QString() << QString() << 0;
        // The start of a check is not an answer, so nothing is shown although the user is waiting.
        QTest::newRow("checking") << Kind::checkingForUpdate << true << QString() << QString() << 0;
        // The host, which is running the check already, is not asked again.
        QTest::newRow("available, manual")
            << Kind::updateAvailable << true << QString() << QString() << 0;
        QTest::newRow("available, background")
            << Kind::updateAvailable << false << QString() << QString() << 0;
        QTest::newRow("not available, manual")
            << Kind::updateNotAvailable << true << QString()
            << "You already have the latest desktop version." << 0;
        QTest::newRow("not available, background")
            << Kind::updateNotAvailable << false << QString() << QString() << 0;
        QTest::newRow("before quit")
            << Kind::beforeQuitForUpdate << true << QString() << QString() << 0;
    }

    void eventTable()
    {
        QFETCH(Kind, kind);
        QFETCH(bool, manualPending);
        QFETCH(QString, error);
        QFETCH(QString, toast);
        QFETCH(int, hostCalls);
        auto checks = makeChecks();
        // The host's check is still running while the event arrives.
        std::optional<MethodReply> hostCheck;
        checks->host.answerLater(kDesktopUpdates, QStringLiteral("checkForUpdates"),
            [&hostCheck](MethodCall, MethodReply reply) { hostCheck.emplace(std::move(reply)); });
        checks->checks->initState();
        // initState() configures the updater by itself on later turns. Waiting here keeps that
        // work from mixing with the event under test.
        QTRY_VERIFY(checks->checks->isUpdaterConfigured());
        std::shared_ptr<Outcome<void>> manualCheck;
        if (manualPending) {
            manualCheck = observe(checks->checks->handleManualDesktopUpdateCheck());
            QTRY_VERIFY(hostCheck.has_value());
            QCOMPARE(checks->host.calls(kDesktopUpdates).size(), 1);
        }
        // One when a manual check is open, zero otherwise. Subtracting it leaves just the calls
        // made because of the event.
        const int callsBefore = int(checks->host.calls(kDesktopUpdates).size());

        DesktopUpdateEvent event;
        event.kind = kind;
        if (!error.isEmpty())
            event.error = error;
        if (kind == Kind::updateAvailable)
            event.item = AppcastRelease {QStringLiteral("9.0"), QUrl("https://example.org/9.0")};
        checks->updater->eventSource.add(event);
        // The flushes on both sides of the comparison give a late host call or toast time to show
        // up; with an expected count of 0 the comparison alone would pass immediately.
        flush();
        QTRY_COMPARE(int(checks->host.calls(kDesktopUpdates).size()) - callsBefore, hostCalls);
        flush();
        QCOMPARE(checks->toasts.size(), toast.isEmpty() ? 0 : 1);
        if (!toast.isEmpty())
            QCOMPARE(checks->toasts[0].message, toast);

        // Once the view is gone, nothing is shown.
        checks->checks->dispose();
        // An error would show a toast if the view were still listening with a manual check
        // pending, as it is in the "checking" row. After dispose() the count must stay as it was.
        checks->updater->eventSource.add({Kind::error, {}, {}});
        flush();
        QCOMPARE(checks->toasts.size(), toast.isEmpty() ? 0 : 1);
        // The held reply is answered last, so the tray check's task ends before the view and the
        // fakes are destroyed, and it must end even though the view is already disposed.
        if (manualCheck) {
            hostCheck->success();
            QVERIFY(waitDone(manualCheck));
        }
    }

    void appcastFeeds_data()
    {
        QTest::addColumn<QByteArray>("feed");
        QTest::addColumn<QString>("running");
        QTest::addColumn<bool>("production");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("detail");
        // 3.0 names no system and must not be offered. That is why "newer" expects 1.10.0, and why
        // "older", running 2.0, expects no update although 3.0 is higher.
        const QByteArray feed = feedWith(item("1.9.0") + item("1.10.0") + item("3.0", ""));
        QTest::newRow("newer") << feed << "1.9.2" << false << Kind::updateAvailable << "1.10.0";
        QTest::newRow("equal") << feed << "1.10.0" << false << Kind::updateNotAvailable << "";
        QTest::newRow("older") << feed << "2.0" << false << Kind::updateNotAvailable << "";
        // Versions are compared part by part as numbers: 10 is above 9, while as text or as a
        // decimal 1.10 would come before 1.9.
        QTest::newRow("1.10 vs 1.9")
            << feedWith(item("1.10")) << "1.9" << false << Kind::updateAvailable << "1.10";
        QTest::newRow("other system only") << feedWith(item("9.0", "macos") + item("9.1", ""))
                                           << "1.0" << false << Kind::updateNotAvailable << "";
        // The elements are never closed, so parsing fails and the check ends in an error, not in
        // "no update".
        QTest::newRow("malformed") << QByteArray("<rss><channel><item>") << "1.0" << false
                                   << Kind::error << "not valid XML";
        // The loopback server speaks plain http, which the https-only transport refuses even
        // though the feed itself is valid.
        QTest::newRow("plain http in production")
            << feed << "1.0" << true << Kind::error << "must use https";
        // 1024 * 1024 spaces already make 1 MiB before the markup is added. Spaces between
        // elements are valid XML, so size is the only reason to reject this feed.
        QTest::newRow("oversize") << feedWith(QByteArray(1024 * 1024, ' ') + item("9.0")) << "1.0"
                                  << false << Kind::error << "larger than";
    }

    void appcastFeeds()
    {
        QFETCH(QByteArray, feed);
        QFETCH(QString, running);
        QFETCH(bool, production);
        QFETCH(Kind, kind);
        QFETCH(QString, detail);
        FakeHttpServer server;
        server.setDefaultResponse({200, {{"Content-Type", "application/rss+xml"}}, feed});
        // Time is not advanced in this test, so the one check that runs is the one asked for
        // below.
        ManualScheduler scheduler;
        AppcastUpdater updater(scheduler, running,
            std::make_unique<AppcastReader>(production ? AppcastReader::Transport::httpsOnly
                                                       : AppcastReader::Transport::httpAllowed));
        QList<DesktopUpdateEvent> events;
        // Listening starts before the check so that its first event, checkingForUpdate, is
        // collected too.
        auto listening = updater.events().listen(
            [&events](const DesktopUpdateEvent &event) { events.append(event); });

        run(updater.setFeedUrl(server.baseUrl().toString() + "/appcast.xml"));
        run(updater.checkForUpdates());
        // One check gives exactly two events here: the start and then a single outcome, errors
        // included.
        QTRY_COMPARE(events.size(), 2);
        QCOMPARE(events[0].kind, Kind::checkingForUpdate);
        const DesktopUpdateEvent &last = events.last();
        QCOMPARE(last.kind, kind);
        // detail is the offered version for an available release and a fragment of the message for
        // an error; for updateNotAvailable it is not looked at.
        if (kind == Kind::updateAvailable)
            QCOMPARE(last.item->version, detail);
        if (kind == Kind::error) {
            QVERIFY2(last.error->contains(detail), qPrintable(*last.error));
            // Never the feed's own words.
            QVERIFY(!last.error->contains(QStringLiteral("rss")));
        }
    }

    void scheduledChecksFollowTheInterval()
    {
        FakeHttpServer server;
        // The feed offers the version that is already running, so each check ends without a
        // release and only the number of requests matters.
        server.setDefaultResponse({200, {}, feedWith(item("1.0"))});
        ManualScheduler scheduler;
        AppcastUpdater updater(scheduler, QStringLiteral("1.0"),
            std::make_unique<AppcastReader>(AppcastReader::Transport::httpAllowed));
        run(updater.setFeedUrl(server.baseUrl().toString()));
        run(updater.setScheduledCheckInterval(3'600));
        // 3,600 s are 3,600,000 ms. One millisecond short of that there must be no request yet,
        // which also shows that setting the interval does not start a check.
        scheduler.advanceMs(3'599'999);
        QCOMPARE(server.requests().size(), 0);
        scheduler.advanceMs(1);
        QTRY_COMPARE(server.requests().size(), 1);
        // The first check has to be over before time moves on, so that the second interval does
        // not run out in the middle of it.
        QTRY_VERIFY(!updater.isChecking());
        // Another full interval brings a second request, so the schedule repeats and does not fire
        // just once.
        scheduler.advanceMs(3'600'000);
        QTRY_COMPARE(server.requests().size(), 2);
    }
};

QTEST_MAIN(TestDesktopUpdateChecks)
#include "tst_desktop_update_checks.moc"
