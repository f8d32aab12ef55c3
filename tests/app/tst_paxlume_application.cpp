// The application library's start-up through the real entry's body: the order of its steps, a
// failed step ending the start, and the two background steps (launch at login and the tray, the
// runtime's initialisation) failing without stopping the application.

#include "support/app_harness.h"

#include "app/services/app_tray_service.h"
#include "core/presentation/widgets/app_notification.h"
#include "core/services/sync_runtime_service.h"

#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// An upper bound, not a fixed wait: each wait given it returns as soon as its condition holds, so
// the full minute passes only when something is stuck.
constexpr int kStartTimeoutMs = 60'000;

const QString kWindow = QString::fromLatin1(AppHarness::kWindow);
const QString kStartup = QString::fromLatin1(AppHarness::kStartup);

// True means the start has ended either way. A failed start stops the wait at once instead of
// using up the time limit, so callers still have to look at hasFailed() before they use the root
// item.
bool waitStarted(AppHarness &harness)
{
    return QTest::qWaitFor(
        [&harness] { return harness.app->rootItem() || harness.app->hasFailed(); },
        kStartTimeoutMs);
}

// The spy counts only signals emitted after it is connected. Call this straight after start();
// once the background steps have finished there is nothing left to wait for, and it returns false
// at the time limit.
bool waitBackground(AppHarness &harness)
{
    QSignalSpy finished(harness.app.get(), &PaxlumeApplication::backgroundStepsFinished);
    return finished.wait(kStartTimeoutMs);
}

} // namespace

// Each test builds its own AppHarness, so recorded steps, host calls and crash reports do not
// carry over. The notification model is the exception: it is reached through instance() and not
// through the harness.
class TestPaxlumeApplication : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void startsToItsRootViewInOrder()
    {
        AppHarness harness;
        harness.start();
        QVERIFY(waitStarted(harness));
        QVERIFY(!harness.app->hasFailed());
        QVERIFY(harness.app->rootItem());
        QVERIFY(harness.app->rootItem()->findChild<QQuickItem *>(QStringLiteral("navigator")));
        QVERIFY(harness.crashReporter->hasBreadcrumb(QStringLiteral("diagnostics.app_opened")));
        // The root item can be there before the last steps are recorded, so the full count is
        // waited for. Only the first twelve entries have a fixed order here; the last two are
        // counted but not compared.
        QTRY_VERIFY_WITH_TIMEOUT(harness.steps.size() == 14, kStartTimeoutMs);
        QCOMPARE(harness.steps.mid(0, 12), (QList<int> {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

        // Launch at login as stored (on by default), then the tray.
        QTRY_VERIFY_WITH_TIMEOUT(harness.tray->shown, kStartTimeoutMs);
        // No wait is needed: the tray comes after launch at login, so once it is shown the
        // setEnabled call has been recorded.
        const auto startup = harness.host.calls(kStartup, QStringLiteral("setEnabled"));
        QCOMPARE(startup.size(), 1);
        QCOMPARE(startup[0].arguments.toMap().value(QStringLiteral("enabled")), QVariant(true));
        QVERIFY(!harness.exitStatus);
    }

    void aFailedStepEndsTheStart_data()
    {
        // The step travels as an int, which a test column can hold without registering the enum as
        // a meta-type.
        QTest::addColumn<int>("failingStep");
        QTest::newRow("backend") << int(AppStartStep::backend);
        QTest::newRow("database") << int(AppStartStep::database);
        QTest::newRow("runtime") << int(AppStartStep::runtime);
        QTest::newRow("share panel") << int(AppStartStep::sharePanel);
    }

    void aFailedStepEndsTheStart()
    {
        QFETCH(int, failingStep);
        AppHarness harness;
        // The hook is called with every step, and throwing from it makes that step fail. The other
        // steps run as usual.
        harness.start([failingStep](AppStartStep step) {
            if (int(step) == failingStep)
                throw std::runtime_error("step failed");
        });
        QTRY_VERIFY_WITH_TIMEOUT(harness.exitStatus.has_value(), kStartTimeoutMs);
        QCOMPARE(*harness.exitStatus, 1);
        // A step is recorded even when its hook throws, so the failing step is the last entry.
        QCOMPARE(harness.steps.last(), failingStep);
        // A start that went on after reporting its failure would add another step during these 50
        // ms, and the second comparison would catch it.
        QTest::qWait(50);
        QCOMPARE(harness.steps.last(), failingStep);
        QVERIFY(!harness.app->rootItem());
        QVERIFY(!harness.app->tray());
        QVERIFY(!harness.tray->shown);
        const auto report = harness.crashReporter->report(QStringLiteral("startup_failed"));
        QVERIFY(report);
        QVERIFY(report->isException);
        QCOMPARE(report->message, QStringLiteral("step failed"));
    }

    void aMissingStartupChannelTurnsTheStoredSettingOff()
    {
        AppHarness harness;
        // The channel has to go before start(), so that the launch-at-login step finds nobody to
        // answer it.
        harness.host.removeChannel(kStartup);
        harness.start();
        QVERIFY(waitBackground(harness));
        // The setting is on by default, so reading it as off shows that the missing channel
        // changed it.
        QVERIFY(!harness.app->runtime()->engine().startAtLogin());
        QVERIFY(harness.crashReporter->report(QStringLiteral("startup_channel_missing"))
            || harness.crashReporter->hasBreadcrumb(
                QStringLiteral("diagnostics.startup_channel_missing")));
    }

    void aTrayThatCannotStartIsRecordedAndTheWindowShown()
    {
        AppHarness harness;
        harness.tray->unavailable = true;
        harness.start();
        QVERIFY(waitBackground(harness));
        const auto report
            = harness.crashReporter->report(QStringLiteral("tray_initialization_failed"));
        QVERIFY(report);
        QCOMPARE(
            QString::fromStdString(report->scope.contexts["platform"]["value"].get<std::string>()),
            QStringLiteral("linux"));
        // Retried, because the call to show the window may reach the host after the background
        // steps have reported their end.
        QTRY_COMPARE(harness.host.calls(kWindow, QStringLiteral("showMainWindow")).size(), 1);
        QVERIFY(!harness.crashReporter->report(QStringLiteral("runtime_initialization_failed")));
        // Neither value is prescribed; what counts is that the root state and the engine agree
        // after the tray has failed.
        QVERIFY(harness.app->runtime()->engine().isOnboarded()
            == harness.app->rootState()->isOnboarded());
    }

    void aFailingLaunchAtLoginStillStartsTheTray()
    {
        AppHarness harness;
        // The exception is thrown at the desktopShell step, yet it counts as a failure of launch
        // at login alone: the tray is still shown afterwards.
        harness.start([](AppStartStep step) {
            if (step == AppStartStep::desktopShell)
                throw std::runtime_error("preferences cannot be written");
        });
        QVERIFY(waitBackground(harness));
        QVERIFY(harness.tray->shown);
        QVERIFY(harness.crashReporter->report(QStringLiteral("launch_at_login_failed")));
        const auto &toasts = AppNotificationModel::instance().items();
        // Counting the one message ignores unrelated toasts in the shared model and still catches
        // a failure that is announced twice.
        QCOMPARE(std::count_if(toasts.begin(), toasts.end(),
                     [](const AppNotificationModel::Item &item) {
                         return item.message
                             == QLatin1StringView(PaxlumeApplication::kLaunchAtLoginFailedMessage);
                     }),
            1);
        QVERIFY(!harness.exitStatus);
    }

    // Every way of quitting that the host hears of comes as a quit request: the tray service's
    // ordered quit runs (the runtime disposed) and then asks the host to terminate, also when
    // the request came before the start had finished.
    void aQuitRequestRunsTheOrderedQuit_data()
    {
        QTest::addColumn<bool>("duringStart");
        QTest::newRow("running") << false;
        QTest::newRow("during the start") << true;
    }

    void aQuitRequestRunsTheOrderedQuit()
    {
        QFETCH(bool, duringStart);
        AppHarness harness;
        const QString quitRequests = QStringLiteral("paxlume/quit_requests");
        // Both the event channel and the answer to terminateApp have to be in place before
        // start(), because the second row sends its request while the start is still running.
        harness.host.provideEvents(quitRequests);
        harness.host.answerValue(kWindow, QStringLiteral("terminateApp"));
        harness.start([&harness, duringStart, quitRequests](AppStartStep step) {
            if (duringStart && step == AppStartStep::sharePanel)
                harness.host.emitEvent(quitRequests, QStringLiteral("signal"));
        });
        if (!duringStart) {
            QVERIFY(waitBackground(harness));
            QCOMPARE(harness.host.listenCount(quitRequests), 1);
            harness.host.emitEvent(quitRequests, QStringLiteral("shortcut"));
        }
        // Exactly one call: a single request may not ask the host to terminate twice.
        QTRY_COMPARE_WITH_TIMEOUT(
            harness.host.calls(kWindow, QStringLiteral("terminateApp")).size(), 1, kStartTimeoutMs);
        QVERIFY(harness.app->tray()->isQuitting());
        QVERIFY(harness.app->runtime()->engine().isStopping());
        // With duringStart false the root view was built before the request and is still there.
        // With duringStart true the request ends the start before a root view is made, so
        // rootItem() is null.
        QCOMPARE(bool(harness.app->rootItem()), !duringStart);
        // An ordered quit goes through the host's terminateApp; the exit status is left to failed
        // starts, which set it to 1.
        QVERIFY(!harness.exitStatus);
    }

    void aRuntimeThatCannotInitializeIsRecordedAndTheAppRunsOn()
    {
        AppHarness harness;
        // Failing here differs from failing at the runtime step, which ends the start: by
        // runtimeInitialization the root view exists, and the failure is only reported.
        harness.start([](AppStartStep step) {
            if (step == AppStartStep::runtimeInitialization)
                throw std::runtime_error("engine start failed");
        });
        QVERIFY(waitBackground(harness));
        const auto report
            = harness.crashReporter->report(QStringLiteral("runtime_initialization_failed"));
        QVERIFY(report);
        QVERIFY(report->isException);
        QVERIFY(harness.app->rootItem());
        QVERIFY(harness.tray->shown);
        QVERIFY(!harness.exitStatus);
    }
};

QTEST_MAIN(TestPaxlumeApplication)
#include "tst_paxlume_application.moc"
