// The desktop shell services over a scripted host: the window and launch-at-login calls, the
// share panel's device list, the tray's tooltip, menu and clicks over a real runtime (temporary
// SQLite database, in-memory secure store), and the ordered quit on manual time.

#include "support/async_test_support.h"
#include "support/engine_test_bed.h"
#include "support/fake_host.h"
#include "support/recording_diagnostics.h"
#include "support/sync_engine_test_access.h"

#include "app/services/app_tray_service.h"
#include "app/services/app_window_service.h"
#include "app/services/native_share_panel_service.h"
#include "app/services/startup_service.h"
#include "app/services/system_tray_facility.h"
#include "channels/channel_errors.h"
#include "core/services/sync_runtime_service.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

using Access = SyncEngineTestAccess;

// The same names serve for scripting answers and for reading back the recorded calls, so they have
// to match the channels the services use.
const QString kWindow = QStringLiteral("paxlume/window");
const QString kStartup = QStringLiteral("paxlume/startup");
const QString kSharePanel = QStringLiteral("paxlume/share_panel");

// How the scripted host reacts to a method: it succeeds, has no answer at all, or reports an error
// of its own.
enum class HostAnswer { answered, missing, platformError };

// A missing answer is expressed by scripting nothing; the error case uses one fixed code and
// message whatever the channel.
void script(FakeHost &host, const QString &channel, const QString &method, HostAnswer answer)
{
    switch (answer) {
    case HostAnswer::answered:
        host.answerValue(channel, method);
        break;
    case HostAnswer::missing:
        break;
    case HostAnswer::platformError:
        host.answerError(channel, method, QStringLiteral("startup_error"),
            QStringLiteral("Unable to update startup setting."));
        break;
    }
}

// customName is deliberately unlike displayName ("custom bob" against "bob"), so a test that
// expects "bob" also shows which of the two names was used.
PairedPeer makePeer(const QString &deviceId, const QString &name)
{
    PairedPeer peer;
    peer.identity.deviceId = deviceId;
    peer.identity.displayName = name;
    peer.identity.platform = QStringLiteral("Linux");
    peer.identity.certFingerprint = QStringLiteral("ab12");
    peer.host = QStringLiteral("192.168.1.20");
    peer.port = 49876;
    peer.token = QStringLiteral("token");
    peer.customName = QStringLiteral("custom ") + name;
    return peer;
}

// The device id doubles as the display name. A lastSeenAtMs of 0 stands for a device without a
// sighting time.
DiscoveredPeer makeSeen(const QString &deviceId, qint64 lastSeenAtMs)
{
    DiscoveredPeer peer;
    peer.deviceId = deviceId;
    peer.displayName = deviceId;
    peer.host = QStringLiteral("192.168.1.30");
    peer.port = 49876;
    peer.lastSeenAtMs = lastSeenAtMs;
    return peer;
}

// The tray facility's calls, and icon presses and clicks sent as the desktop would.
class RecordingTrayFacility final : public TrayFacility {
public:
    // Set by the service through setListener and null once it has been disposed. Tests call it
    // directly to play the part of the desktop.
    TrayFacilityListener *listener = nullptr;
    QString icon;
    QString toolTip;
    QList<TrayMenuItem> menu;
    int menuBuilds = 0;
    int popUps = 0;
    int removals = 0;

    void setListener(TrayFacilityListener *value) override { listener = value; }
    QCoro::Task<void> setIcon(QString resourcePath) override
    {
        // The value is stored after a later turn, as in the other asynchronous setters here, so a
        // test has to settle before it can read what the service has set.
        co_await laterTurn();
        icon = resourcePath;
    }
    QCoro::Task<void> setToolTip(QString value) override
    {
        co_await laterTurn();
        toolTip = value;
    }
    QCoro::Task<void> setMenu(QList<TrayMenuItem> items) override
    {
        co_await laterTurn();
        menu = items;
        ++menuBuilds;
    }
    void popUpMenu() override { ++popUps; }
    QCoro::Task<void> removeIcon() override
    {
        co_await laterTurn();
        ++removals;
    }

    // The menu reduced to its keys in order, with "-" for a separator, which makes the layout
    // comparable as a plain string list.
    QStringList keys() const
    {
        QStringList result;
        for (const auto &item : menu)
            result.append(
                item.kind == TrayMenuItem::Kind::separator ? QStringLiteral("-") : item.key);
        return result;
    }
    // Callers dereference the result directly, so they ask for keys that the menu is known to hold
    // by then.
    std::optional<TrayMenuItem> item(const QString &key) const
    {
        for (const auto &entry : menu) {
            if (entry.key == key)
                return entry;
        }
        return std::nullopt;
    }
};

} // namespace

// init() gives each test a new bed and host, while the runtime exists just in tests that call
// createRuntime(). Trays are local to the test function, so they are gone before cleanup()
// disposes the runtime they refer to. Asynchronous work is wrapped in observe() and driven to its
// end by the bed's settle().
class TestDesktopShellServices : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<EngineTestBed> _bed;
    std::unique_ptr<SyncRuntimeService> _runtime;
    std::unique_ptr<FakeHost> _host;

    SyncRuntimeService &createRuntime()
    {
        auto outcome = observe(SyncRuntimeService::create(_bed->platform()));
        // QVERIFY cannot be used here because it returns without a value, and there would be no
        // runtime to return a reference to, so the process is aborted instead.
        if (!_bed->settle(outcome))
            qFatal("create did not finish");
        // A failed creation surfaces here, before the value is read.
        outcome->rethrow();
        _runtime = std::move(*outcome->value);
        return *_runtime;
    }

    SyncEngineService &engine() { return _runtime->engine(); }

    // Writes the engine's peer list directly, with no pairing involved. The change has to be
    // emitted by hand, since assigning the list does not tell the tray or the share panel about
    // it.
    void setPeers(QList<PairedPeer> peers)
    {
        Access::peers(engine()) = std::move(peers);
        Access::emitChange(engine());
    }

    bool settleUntil(const std::function<bool()> &done) { return _bed->settle(done); }

    // A tray service together with what a test observes of it: the facility's recorded calls and
    // the exit codes it asked for. hangingDispose is engaged just when the runtime's disposal is
    // replaced by one that waits for the test.
    struct Tray {
        std::shared_ptr<RecordingTrayFacility> facility;
        std::unique_ptr<AppTrayService> service;
        QList<int> exits;
        std::optional<Completer<void>> hangingDispose;
    };

    std::unique_ptr<Tray> makeTray(bool hangingRuntimeDispose = false)
    {
        auto tray = std::make_unique<Tray>();
        tray->facility = std::make_shared<RecordingTrayFacility>();
        // The exit callback holds the plain address of the Tray. It stays valid when the
        // unique_ptr is returned, because moving the pointer does not move the object.
        Tray *raw = tray.get();
        AppTrayService::Dependencies deps {*_runtime, tray->facility,
            AppWindowService(_host->library()), StartupService(_host->library()), _bed->scheduler,
            [raw](int code) { raw->exits.append(code); }};
        if (hangingRuntimeDispose) {
            tray->hangingDispose.emplace();
            // The lambda keeps its own copy of the shared future, which stays pending until the
            // test completes hangingDispose. The quit test uses this as a runtime that does not
            // finish by itself.
            const SharedFuture<void> never = tray->hangingDispose->future();
            deps.disposeRuntime = [never] { return toTask(never); };
        }
        tray->service = std::make_unique<AppTrayService>(std::move(deps));
        return tray;
    }

    void initTray(Tray &tray)
    {
        auto outcome = observe(tray.service->init());
        QVERIFY(_bed->settle(outcome));
        outcome->rethrow();
    }

private Q_SLOTS:
    void init()
    {
        _bed = std::make_unique<EngineTestBed>();
        // The identity is seeded before a test can create a runtime on this bed.
        _bed->seedIdentity(QStringLiteral("Desk"));
        _host = std::make_unique<FakeHost>();
    }

    void cleanup()
    {
        // Detaching comes first because sharePanelPublishesAndAnswers attaches the share panel
        // service to this runtime. It is called after every test, also when nothing was attached.
        NativeSharePanelService::detach();
        if (_runtime) {
            // The disposal is asynchronous and is driven by the bed, so it has to finish while the
            // bed still exists. The resets below then go from the runtime to the bed it was
            // created on.
            auto outcome = observe(_runtime->dispose());
            QVERIFY(_bed->settle(outcome));
        }
        _runtime.reset();
        _host.reset();
        _bed.reset();
    }

    void windowCalls_data()
    {
        // A missing answer and a platform error look the same to the caller: both come back as
        // false.
        QTest::addColumn<HostAnswer>("answer");
        QTest::addColumn<bool>("result");
        QTest::newRow("answered") << HostAnswer::answered << true;
        QTest::newRow("missing channel") << HostAnswer::missing << false;
        QTest::newRow("platform error") << HostAnswer::platformError << false;
    }

    void windowCalls()
    {
        QFETCH(HostAnswer, answer);
        QFETCH(bool, result);
        // The channel is registered in all three rows, so window control is expected to be
        // supported even where the methods have no answer.
        _host->registerChannel(kWindow);
        script(*_host, kWindow, QStringLiteral("showMainWindow"), answer);
        script(*_host, kWindow, QStringLiteral("terminateApp"), answer);
        const AppWindowService window(_host->library());
        QVERIFY(window.supportsWindowControl());

        QCOMPARE(awaitResult(window.showMainWindow()), result);
        QCOMPARE(awaitResult(window.terminateApp()), result);
        const auto calls = _host->calls(kWindow);
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls[0].method, QStringLiteral("showMainWindow"));
        // Showing the window without a given delay still sends delayMs as 0, while terminateApp
        // below sends no arguments, which arrive as an invalid variant.
        QCOMPARE(calls[0].arguments, QVariant(QVariantMap {{"delayMs", qint64 {0}}}));
        QCOMPARE(calls[1].method, QStringLiteral("terminateApp"));
        QVERIFY(!calls[1].arguments.isValid());
    }

    void startupCalls_data()
    {
        QTest::addColumn<HostAnswer>("answer");
        QTest::addColumn<bool>("result");
        // The code of the diagnostic expected for the row; an empty one means that nothing may be
        // recorded.
        QTest::addColumn<QString>("recorded");
        QTest::newRow("answered") << HostAnswer::answered << true << QString();
        QTest::newRow("missing channel")
            << HostAnswer::missing << false << QStringLiteral("startup_channel_missing");
        QTest::newRow("platform error")
            << HostAnswer::platformError << false << QStringLiteral("startup_toggle_failed");
    }

    void startupCalls()
    {
        QFETCH(HostAnswer, answer);
        QFETCH(bool, result);
        QFETCH(QString, recorded);
        RecordingDiagnosticsScope diagnostics;
        // In the missing row the channel is left wholly unscripted, so there is also no recorded
        // call to inspect further down.
        if (answer != HostAnswer::missing)
            script(*_host, kStartup, QStringLiteral("setEnabled"), answer);

        QCOMPARE(
            awaitResult(StartupService(_host->library()).configureLaunchAtStartup(true)), result);
        if (answer != HostAnswer::missing) {
            QCOMPARE(
                _host->calls(kStartup).at(0).arguments, QVariant(QVariantMap {{"enabled", true}}));
        }
        // The count is checked as well as the code, so a failure has to be recorded exactly once
        // and a success not at all.
        QCOMPARE(diagnostics.records().size(), recorded.isEmpty() ? 0 : 1);
        // The two failures carry different context: a missing channel names the operation, a
        // failed toggle carries the requested value and the error itself.
        if (recorded == u"startup_channel_missing") {
            const auto *record = diagnostics.find(recorded);
            QCOMPARE(record->level, QStringLiteral("warning"));
            QCOMPARE(record->message, QStringLiteral("Startup channel plugin was not available."));
            QCOMPARE(record->context, (QVariantMap {{"operation", "set_enabled"}}));
        } else if (recorded == u"startup_toggle_failed") {
            const auto *record = diagnostics.find(recorded);
            QCOMPARE(record->message, QStringLiteral("Launch-at-startup configuration failed."));
            QCOMPARE(record->context, (QVariantMap {{"enabled", true}}));
            QVERIFY(record->error);
        }
    }

    // Alice connected, bob seen 44 s ago, carl 46 s ago, dora with no sighting time.
    void shareTargetsOrderAndFreshness()
    {
        const qint64 now = 1'700'000'000'000;
        DashboardSnapshot dashboard;
        dashboard.isOnboarded = true;
        dashboard.peers = {makePeer("c", "carl"), makePeer("b", "bob"), makePeer("a", "Alice"),
            makePeer("d", "dora")};
        // With a window of 45 s, 44'000 ms is inside and 46'000 ms outside, so the pair brackets
        // the limit; 0 counts as nearby.
        dashboard.discoveredPeers
            = {makeSeen("b", now - 44'000), makeSeen("c", now - 46'000), makeSeen("d", 0)};
        SyncStateSnapshot syncState;
        syncState.connectedDeviceIds = {"a"};

        const QVariantMap snapshot = shareTargetSnapshot(dashboard, syncState, now);
        QCOMPARE(snapshot.value("isOnboarded"), QVariant(true));
        QStringList order;
        QStringList reachable;
        for (const QVariant &value : snapshot.value("targets").toList()) {
            const QVariantMap target = value.toMap();
            order.append(target.value("displayName").toString());
            if (target.value("isReachable").toBool())
                reachable.append(target.value("deviceId").toString());
            // Alice has no sighting at all, so her connection is what makes her both connected and
            // reachable.
            QCOMPARE(
                target.value("isConnected").toBool(), target.value("deviceId").toString() == u"a");
            QCOMPARE(target.value("platform"), QVariant(QStringLiteral("Linux")));
        }
        // The input order is carl, bob, Alice, dora. Connected Alice moves to the front and
        // unreachable carl to the end, behind dora, although his name sorts before hers.
        QCOMPARE(order, (QStringList {"Alice", "bob", "dora", "carl"}));
        QCOMPARE(reachable, (QStringList {"a", "b", "d"}));
    }

    void sharePanelPublishesAndAnswers()
    {
        createRuntime();
        setPeers({makePeer("a", "Alice")});
        // The change from setPeers has to be dealt with before attaching, since exactly one
        // publication is expected from the attach itself.
        QVERIFY(settleUntil([] { return true; }));
        // The answer is scripted first because attaching already publishes the list.
        _host->answerValue(kSharePanel, QStringLiteral("updateFinderShareTargets"));

        auto attached = observe(NativeSharePanelService::attach(*_runtime, _host->library()));
        QVERIFY(_bed->settle(attached));
        attached->rethrow();
        const auto published = _host->calls(kSharePanel);
        QCOMPARE(published.size(), 1);

        auto asked = observe(_host->host().invokeMethod(kSharePanel, "getFinderShareTargets"));
        QVERIFY(_bed->settle(asked));
        // Asking for the list gives the same snapshot that was pushed, so both directions have to
        // build it alike.
        QCOMPARE(*asked->value, published[0].arguments);
        QCOMPARE(published[0].arguments.toMap().value("targets").toList().size(), 1);

        // A method the service does not know has to fail as a missing channel and not return an
        // empty answer.
        auto unknown = observe(_host->host().invokeMethod(kSharePanel, "somethingElse"));
        QVERIFY(_bed->settle(unknown));
        QVERIFY(failureAs<MissingChannelException>(*unknown));

        // A dashboard change publishes again.
        setPeers({makePeer("a", "Alice"), makePeer("b", "bob")});
        // The wait accepts two or more calls, because one change may lead to several publications;
        // the checks then look at the latest.
        QVERIFY(settleUntil([&] { return _host->calls(kSharePanel).size() >= 2; }));
        const auto last = _host->calls(kSharePanel).last();
        QCOMPARE(last.method, QStringLiteral("updateFinderShareTargets"));
        QCOMPARE(last.arguments.toMap().value("targets").toList().size(), 2);
    }

    void trayToolTipAndMenu_data()
    {
        QTest::addColumn<int>("peers");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<bool>("withHandler");
        QTest::addColumn<QString>("toolTip");
        // The rows cover the plural for 0 and 3, the singular for 1, and the pause, which replaces
        // the count even with three devices paired.
        QTest::newRow("no peers") << 0 << false << false << "Paxlume - No paired devices";
        QTest::newRow("one peer") << 1 << false << true << "Paxlume - 1 paired device";
        QTest::newRow("three peers") << 3 << false << false << "Paxlume - 3 paired devices";
        QTest::newRow("paused") << 3 << true << true << "Paxlume - Paused";
    }

    void trayToolTipAndMenu()
    {
        QFETCH(int, peers);
        QFETCH(bool, paused);
        QFETCH(bool, withHandler);
        QFETCH(QString, toolTip);
        DashboardSnapshot dashboard;
        dashboard.paused = paused;
        dashboard.startAtLogin = true;
        for (int i = 0; i < peers; ++i)
            dashboard.peers.append(makePeer(QString::number(i), QString::number(i)));
        SettingsSnapshot settings;
        // Automatic approval is off while start at login is on, so mixing up these two check marks
        // would show in every row.
        settings.settings.autoApproveDownloadsEnabled = false;

        QCOMPARE(trayToolTip(dashboard), toolTip);
        const auto items = trayMenuItems(dashboard, settings, withHandler);
        QStringList keys;
        for (const auto &item : items)
            keys.append(
                item.kind == TrayMenuItem::Kind::separator ? QStringLiteral("-") : item.key);
        QStringList expected {"open_dashboard", "-", "pause_sync", "auto_approve_downloads",
            "start_at_login", "-", "quit"};
        // The optional entry goes in at index 1 and shifts the later ones by one. That is why the
        // checks below look for pause_sync at 3 with a handler and at 2 without, and likewise for
        // the two entries after it.
        if (withHandler)
            expected.insert(1, QStringLiteral("check_for_updates"));
        QCOMPARE(keys, expected);
        QCOMPARE(items[withHandler ? 3 : 2].checked, paused);
        QCOMPARE(items[withHandler ? 4 : 3].checked, false);
        QCOMPARE(items[withHandler ? 5 : 4].checked, true);
        QCOMPARE(items[withHandler ? 5 : 4].label, QStringLiteral("Start at login"));
    }

    void trayFollowsTheRuntime()
    {
        createRuntime();
        auto tray = makeTray();
        initTray(*tray);
        QCOMPARE(tray->facility->icon, QString::fromLatin1(AppTrayService::kIconName));
        QCOMPARE(tray->facility->toolTip, QStringLiteral("Paxlume - No paired devices"));
        // No update handler has been set yet, so the menu must not offer the entry.
        QVERIFY(!tray->facility->keys().contains("check_for_updates"));

        setPeers({makePeer("a", "Alice")});
        QVERIFY(settleUntil([&] { return tray->facility->toolTip.contains("1 paired device"); }));

        int checks = 0;
        tray->service->setCheckForUpdatesHandler([&checks] { ++checks; });
        // Setting the handler has to rebuild the menu by itself, as no runtime change takes place
        // here.
        QVERIFY(settleUntil([&] { return tray->facility->keys().contains("check_for_updates"); }));
        tray->facility->listener->onTrayMenuItemClicked("check_for_updates");
        // The count is read without settling, so the handler has to run within the click.
        QCOMPARE(checks, 1);

        // Either button opens the menu, and nothing more.
        tray->facility->listener->onTrayIconPressed();
        QCOMPARE(tray->facility->popUps, 1);
        // A press on the icon must not bring up the main window, which would show as a call on the
        // window channel.
        QVERIFY(_host->calls(kWindow).isEmpty());
    }

    void trayClicksFlipTheMenuValues()
    {
        createRuntime();
        auto tray = makeTray();
        initTray(*tray);
        _host->answerValue(kWindow, QStringLiteral("showMainWindow"));
        _host->answerValue(kStartup, QStringLiteral("setEnabled"));
        auto *listener = tray->facility->listener;

        listener->onTrayMenuItemClicked("pause_sync");
        // Waiting for the check mark covers the full round: the click changes the engine, its
        // change reaches the tray service, and the service rebuilds the menu.
        QVERIFY(settleUntil([&] { return tray->facility->item("pause_sync")->checked; }));
        QVERIFY(engine().isPaused());
        QCOMPARE(tray->facility->toolTip, QStringLiteral("Paxlume - Paused"));

        listener->onTrayMenuItemClicked("auto_approve_downloads");
        QVERIFY(
            settleUntil([&] { return tray->facility->item("auto_approve_downloads")->checked; }));
        QVERIFY(engine().autoApproveDownloadsEnabled());

        // The starting value is read from the engine, not assumed, and the test then expects its
        // opposite in the menu, in the engine and in the channel call.
        const bool startAtLogin = engine().startAtLogin();
        QCOMPARE(tray->facility->item("start_at_login")->checked, startAtLogin);
        listener->onTrayMenuItemClicked("start_at_login");
        QVERIFY(settleUntil(
            [&] { return tray->facility->item("start_at_login")->checked != startAtLogin; }));
        QCOMPARE(engine().startAtLogin(), !startAtLogin);
        QCOMPARE(_host->calls(kStartup).at(0).arguments,
            QVariant(QVariantMap {{"enabled", !startAtLogin}}));

        listener->onTrayMenuItemClicked("open_dashboard");
        // Opening the dashboard has to cause a single window call; none of the clicks before it
        // may have used that channel.
        QVERIFY(settleUntil([&] { return _host->calls(kWindow).size() == 1; }));
    }

    void startAtLoginWithoutChannelStoresNothing()
    {
        RecordingDiagnosticsScope diagnostics;
        createRuntime();
        auto tray = makeTray();
        initTray(*tray);
        const bool startAtLogin = engine().startAtLogin();
        tray->facility->listener->onTrayMenuItemClicked("start_at_login");
        // The diagnostic proves that the click was handled. Without this wait the unchanged values
        // below could simply mean that nothing had happened yet.
        QVERIFY(settleUntil([&] { return diagnostics.find("startup_channel_missing"); }));
        QVERIFY(settleUntil([] { return true; }));
        QCOMPARE(engine().startAtLogin(), startAtLogin);
        QCOMPARE(tray->facility->item("start_at_login")->checked, startAtLogin);
    }

    void trayDisposesOnce()
    {
        createRuntime();
        auto tray = makeTray();
        initTray(*tray);
        auto first = observe(tray->service->dispose());
        // The second disposal starts before the first has been driven to its end. Both have to
        // complete, yet the icon may be removed just once.
        auto second = observe(tray->service->dispose());
        QVERIFY(_bed->settle([&] { return first->done && second->done; }));
        QCOMPARE(tray->facility->removals, 1);
        QVERIFY(!tray->facility->listener);

        // After disposal nothing starts again.
        auto again = observe(tray->service->init());
        QVERIFY(_bed->settle(again));
        // init() still completes after disposal but registers no listener, so the icon stays
        // without anyone to react to it.
        QVERIFY(!tray->facility->listener);
    }

    // The runtime's disposal stays pending throughout, so nothing but the time limit can let the
    // quit go on.
    void quitWaitsForAHangingRuntimeAtMostTwoSeconds()
    {
        createRuntime();
        auto tray = makeTray(true);
        initTray(*tray);
        _host->answerValue(kWindow, QStringLiteral("terminateApp"));

        tray->facility->listener->onTrayMenuItemClicked("quit");
        // A second click while quitting must not start another quit; the single terminateApp call
        // checked at the end covers this.
        tray->facility->listener->onTrayMenuItemClicked("quit");
        QVERIFY(tray->service->isQuitting());
        QVERIFY(settleUntil([] { return true; }));
        // The clock is manual and moves through the advanceMs calls below, so the start time can
        // be read after the clicks have been settled without losing any of the limit.
        const qint64 started = _bed->scheduler.clock().nowMs();
        // One millisecond short of the limit nothing may have been terminated. The single
        // millisecond added afterwards reaches it, (limit - 1) + 1, which pins the limit exactly.
        _bed->scheduler.advanceMs(AppTrayService::kRuntimeDisposeLimitMs - 1);
        QVERIFY(settleUntil([] { return true; }));
        QVERIFY(_host->calls(kWindow).isEmpty());

        _bed->scheduler.advanceMs(1);
        QVERIFY(settleUntil([&] { return _host->calls(kWindow).size() == 1; }));
        QCOMPARE(_bed->scheduler.clock().nowMs() - started, AppTrayService::kRuntimeDisposeLimitMs);
        QVERIFY(settleUntil([] { return true; }));
        QCOMPARE(_host->calls(kWindow).size(), 1);
        // The host answered terminateApp, so the fallback through the exit callback must stay
        // unused.
        QVERIFY(tray->exits.isEmpty());
        // Completes the pending disposal at last, so that nothing is left waiting on it when the
        // tray is destroyed.
        tray->hangingDispose->complete();
    }

    void quitWithoutWindowChannelExitsWithZero()
    {
        createRuntime();
        auto tray = makeTray();
        initTray(*tray);
        // terminateApp has no scripted answer here, so the service has to fall back to the exit
        // callback, with code 0.
        tray->facility->listener->onTrayMenuItemClicked("quit");
        QVERIFY(settleUntil([&] { return !tray->exits.isEmpty(); }));
        QCOMPARE(tray->exits, QList<int> {0});
        // The runtime was disposed on the way.
        auto disposed = observe(_runtime->dispose());
        QVERIFY(_bed->settle(disposed));
    }

    void menuBuilderMakesOneActionPerItem()
    {
        QMenu menu;
        buildTrayMenu(menu,
            {{TrayMenuItem::Kind::normal, "open_dashboard", "Open dashboard", false},
                TrayMenuItem::separator(),
                {TrayMenuItem::Kind::checkbox, "pause_sync", "Pause sync", true},
                {TrayMenuItem::Kind::checkbox, "start_at_login", "Start at login", false}});
        const auto actions = menu.actions();
        // The separator counts as an action too, which makes four actions for four items.
        QCOMPARE(actions.size(), 4);
        QCOMPARE(actions[0]->text(), QStringLiteral("Open dashboard"));
        // The item's key travels in the action's data, so a triggered action can be matched to its
        // entry without relying on the visible label.
        QCOMPARE(actions[0]->data(), QVariant(QStringLiteral("open_dashboard")));
        QVERIFY(!actions[0]->isCheckable());
        QVERIFY(actions[1]->isSeparator());
        QVERIFY(actions[2]->isCheckable() && actions[2]->isChecked());
        QVERIFY(actions[3]->isCheckable() && !actions[3]->isChecked());

        // Rebuilding replaces the actions.
        buildTrayMenu(menu, {{TrayMenuItem::Kind::normal, "quit", "Quit", false}});
        // One action and not five: the second build must clear the menu before it fills it.
        QCOMPARE(menu.actions().size(), 1);
    }

    void realFacilityWithoutTrayHostFails()
    {
        // The failure can be provoked just where the desktop offers no tray, so the test is
        // skipped elsewhere.
        if (QSystemTrayIcon::isSystemTrayAvailable())
            QSKIP("this desktop has a tray host");
        createRuntime();
        // The real facility stands in place of the recording one, since its own check for a tray
        // is what is tested.
        auto facility = std::make_shared<SystemTrayFacility>();
        AppTrayService tray({*_runtime, facility, AppWindowService(_host->library()),
            StartupService(_host->library()), _bed->scheduler, [](int) {}});
        auto outcome = observe(tray.init());
        QVERIFY(_bed->settle(outcome));
        QCOMPARE(outcome->failureText(), QStringLiteral("No system tray is available."));
        // A service whose start failed must still be disposable. It is a local object using the
        // runtime, so this has to finish before the function ends and cleanup() takes the runtime
        // away.
        auto disposed = observe(tray.dispose());
        QVERIFY(_bed->settle(disposed));
    }
};

// The menu test creates a QMenu, which needs a QApplication; this macro provides one when the test
// is built with Qt Widgets. The moc file is included below because the Q_OBJECT class is defined
// in this source file and not in a header.
QTEST_MAIN(TestDesktopShellServices)
#include "tst_desktop_shell_services.moc"
