// The root view's state: pending shares from the file manager, the sign-in verification link,
// the text scale, the home page's flag and the disposals, over fakes of the repositories, the
// navigator and the account backend; and the root view's QML in an offscreen window.

#include "support/async_test_support.h"
#include "support/fake_host.h"

#include "app/paxlume_app_state.h"
#include "core/presentation/theme/app_theme.h"
#include "core/services/app_error_mapper.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// These channel names are both what the fake host answers on and what the tests count calls by, so
// they must match the names the library uses.
const QString kWindow = QStringLiteral("paxlume/window");
const QString kAppLinks = QStringLiteral("paxlume/app_links");
const QString kAppLinkEvents = QStringLiteral("paxlume/app_link_events");

// Onboarding repository whose flag moves only through publish(). completeOnboarding() finishes at
// once and changes nothing.
class FakeOnboarding final : public OnboardingRepository {
public:
    OnboardingSnapshot current;
    Broadcaster<OnboardingSnapshot> updates;

    Stream<OnboardingSnapshot> watchOnboarding() const override { return updates.stream(); }
    OnboardingSnapshot currentOnboarding() const override { return current; }
    QCoro::Task<void> completeOnboarding(QString) override { co_return; }

    // Stores the snapshot before broadcasting it, so a listener that reads currentOnboarding()
    // sees the value it was just sent. An unchanged flag is broadcast too, which lets a test send
    // true twice.
    void publish(bool onboarded)
    {
        current.isOnboarded = onboarded;
        updates.add(current);
    }
};

// Records what the root view asked of the screens, in order.
class RecordingNavigator final : public RootNavigator {
public:
    QStringList steps;
    // Depth 1 means only the first page is open, so canPop() is false. popToFirst() resets it to
    // 1, so whether a page was open can only be learned by asking before the pop.
    int depth = 1;
    bool built = true;

    bool hasState() const override { return built; }
    bool canPop() const override { return depth > 1; }
    void popToFirst() override
    {
        depth = 1;
        steps << QStringLiteral("popToFirst");
    }
    void selectSyncSection() override { steps << QStringLiteral("sync"); }
    void selectSettingsSection() override { steps << QStringLiteral("settings"); }
    // The step is recorded after the suspension, so it is in the list only once the coroutine has
    // been resumed. A test that compares the steps right after awaiting the link handler therefore
    // needs the handler to have waited for this.
    QCoro::Task<void> refreshDiscovery() override
    {
        co_await laterTurn();
        steps << QStringLiteral("refreshDiscovery");
    }
    // A missing address is written as "-", so it stays distinct from an empty one. Both values go
    // into one arg() call, which replaces them in a single pass: a "%2" inside the address would
    // stay as it is.
    QCoro::Task<void> pushSignInPage(std::optional<QString> email, QString notice) override
    {
        co_await laterTurn();
        steps << QStringLiteral("signIn:%1:%2").arg(email.value_or(QStringLiteral("-")), notice);
    }
};

// The callbacks given to the state capture this fixture, so it must stay where it was built. The
// state is declared last and is thus destroyed first, while the host, navigator and lists it uses
// still exist.
struct Fixture {
    FakeHost host;
    std::shared_ptr<FakeOnboarding> onboarding = std::make_shared<FakeOnboarding>();
    RecordingNavigator navigator;
    QStringList toasts;
    QStringList backendCalls;
    // Both switches are read after the suspension in the finalize callback, so a test can set them
    // until then. finalizeThrows wins over finalizeResult.
    bool finalizeResult = true;
    bool finalizeThrows = false;
    QStringList disposed;
    std::unique_ptr<PaxlumeAppState> state;

    explicit Fixture(bool withLinks = false)
    {
        host.answerValue(kWindow, QStringLiteral("showMainWindow"));
        // The values are matched to the fields by position. A field added or moved in Dependencies
        // shifts everything after it in this list.
        PaxlumeAppState::Dependencies dependencies {
            onboarding, AppWindowService(host.library()), {}, {}, {}, nullptr, {}, {}, {}};
        if (withLinks)
            dependencies.links = std::make_shared<DeepLinkSource>(host.library());
        // Returns false, yet the tests expect finalize to be called next: the sign-in outcome in
        // these tests is decided by finalizeResult alone.
        dependencies.signIn.completeSignInLink = [this](QUrl) -> QCoro::Task<bool> {
            backendCalls << QStringLiteral("complete");
            co_await laterTurn();
            co_return false;
        };
        // The call is recorded before the suspension, so an attempt that throws is counted as
        // well. The captured pointer is used after the suspension and lives in the closure, not in
        // the coroutine frame, so the state holding the closure must outlive the call.
        dependencies.signIn.finalizeVerifiedEmailSignIn = [this]() -> QCoro::Task<bool> {
            backendCalls << QStringLiteral("finalize");
            co_await laterTurn();
            if (finalizeThrows)
                throw std::runtime_error("refresh failed");
            co_return finalizeResult;
        };
        dependencies.signIn.accountEmail = [] { return std::optional(QStringLiteral("a@b.c")); };
        // The prefix keeps the kind of toast in the same ordered list as its text, so one
        // comparison checks both.
        dependencies.showError = [this](const QString &text) { toasts << "error:" + text; };
        dependencies.showSuccess = [this](const QString &text) { toasts << "success:" + text; };
        // The names are string literals, so the captured pointers remain valid after the loop.
        // Each disposal only records its name, which makes the order of starting visible.
        for (const char *name : {"tray", "backend", "runtime", "singleInstance", "diagnostics"}) {
            dependencies.disposals.push_back([this, name]() -> QCoro::Task<void> {
                disposed << QString::fromLatin1(name);
                co_return;
            });
        }
        state = std::make_unique<PaxlumeAppState>(std::move(dependencies));
        state->setNavigator(&navigator);
    }

    // Counts since the fixture was built and never resets, so a second request is seen as 2. The
    // tests poll it because the request need not have reached the host when the handler returns.
    int windowRequests() const
    {
        return host.calls(kWindow, QStringLiteral("showMainWindow")).size();
    }
};

std::optional<PendingShareBundle> bundle(std::optional<QString> batchId, QStringList drafts)
{
    return PendingShareBundle {std::move(batchId), std::move(drafts)};
}

} // namespace

// Makes the optional usable as a data column. The macro has to stand outside any namespace and
// before the first addColumn() with this type.
Q_DECLARE_METATYPE(std::optional<PendingShareBundle>)

class TestPaxlumeAppState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A batch id that is not blank after trimming gives the key: " b1 " becomes "batch:b1" and the
    // drafts are ignored. Otherwise the draft ids are joined with commas. No bundle gives no key,
    // which the test compares as an empty string.
    void pendingShareKey_data()
    {
        QTest::addColumn<std::optional<PendingShareBundle>>("bundle");
        QTest::addColumn<QString>("key");
        QTest::newRow("batch id trimmed")
            << bundle(QStringLiteral(" b1 "), {"d1", "d2"}) << QStringLiteral("batch:b1");
        QTest::newRow("no batch id")
            << bundle(std::nullopt, {"d1", "d2"}) << QStringLiteral("drafts:d1,d2");
        QTest::newRow("blank batch id")
            << bundle(QStringLiteral("  "), {"d3"}) << QStringLiteral("drafts:d3");
        QTest::newRow("none") << std::optional<PendingShareBundle>() << QString();
    }

    void pendingShareKey()
    {
        QFETCH(std::optional<PendingShareBundle>, bundle);
        QFETCH(QString, key);
        QCOMPARE(pendingNativeShareKey(bundle).value_or(QString()), key);
    }

    void aNewPendingShareSelectsTheSyncSectionAndShowsTheWindowOnce()
    {
        Fixture fixture;
        const auto first = bundle(QStringLiteral("b1"), {"d1"});
        fixture.state->handlePendingNativeShare(std::nullopt, first);
        // The same bundle in the next state, and again after another change of the state.
        fixture.state->handlePendingNativeShare(first, first);
        // Here the previous bundle is empty, so comparing previous with next would call this share
        // new. Only the remembered key stops a second reaction.
        fixture.state->handlePendingNativeShare(std::nullopt, first);
        QTRY_COMPARE(fixture.windowRequests(), 1);
        QCOMPARE(fixture.navigator.steps, QStringList {"sync"});

        // Gone (the key is forgotten), then back: acted on again.
        fixture.state->handlePendingNativeShare(first, std::nullopt);
        QVERIFY(!fixture.state->rememberedShareKey());
        fixture.state->handlePendingNativeShare(std::nullopt, first);
        QTRY_COMPARE(fixture.windowRequests(), 2);
        QCOMPARE(fixture.navigator.steps, (QStringList {"sync", "sync"}));
    }

    void verificationLinks_data()
    {
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<bool>("finalizeResult");
        QTest::addColumn<int>("depth");
        QTest::addColumn<QStringList>("backendCalls");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("toasts");

        // The two backend calls in their required order. The row that ends on the sign-in page
        // expects both as well, since the result is known only after finalize.
        const QStringList signedIn {"complete", "finalize"};
        const QString success = QStringLiteral("success:") + PaxlumeAppState::kVerifiedSignedIn;
        QTest::newRow("code in the query, signed in")
            << QStringList {"paxlume://auth-callback?code=abc"} << true << 1 << signedIn
            << QStringList {"popToFirst", "settings", "refreshDiscovery"} << QStringList {success};
        QTest::newRow("code in the fragment only")
            << QStringList {"paxlume://auth-callback#code=abc"} << true << 1 << signedIn
            << QStringList {"popToFirst", "settings", "refreshDiscovery"} << QStringList {success};
        QTest::newRow("a page was open: the section stays")
            << QStringList {"paxlume://auth-callback?code=abc"} << true << 3 << signedIn
            << QStringList {"popToFirst", "refreshDiscovery"} << QStringList {success};
        QTest::newRow("not signed in: the sign-in page")
            << QStringList {"paxlume://auth-callback?token_hash=t"} << false << 1 << signedIn
            << QStringList {"popToFirst",
                   QStringLiteral("signIn:a@b.c:") + PaxlumeAppState::kVerifiedSignIn}
            << QStringList {};
        QTest::newRow("same text twice: handled once")
            << QStringList {"paxlume://auth-callback?code=abc", "paxlume://auth-callback?code=abc"}
            << true << 1 << signedIn << QStringList {"popToFirst", "settings", "refreshDiscovery"}
            << QStringList {success};
        // The callback is accepted only with an empty path. A single trailing slash already counts
        // as a path, as the next row shows.
        QTest::newRow("another path")
            << QStringList {"paxlume://auth-callback/other?code=abc"} << true << 1 << QStringList {}
            << QStringList {} << QStringList {};
        QTest::newRow("trailing slash") << QStringList {"paxlume://auth-callback/?code=abc"} << true
                                        << 1 << QStringList {} << QStringList {} << QStringList {};
        QTest::newRow("another scheme") << QStringList {"https://auth-callback?code=abc"} << true
                                        << 1 << QStringList {} << QStringList {} << QStringList {};
        QTest::newRow("no known key") << QStringList {"paxlume://auth-callback?state=x"} << true
                                      << 1 << QStringList {} << QStringList {} << QStringList {};
        // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it, so the fragment does not
        // decode. The code in it is dropped and the link is left with no known key.
        QTest::newRow("malformed fragment adds nothing")
            << QStringList {"paxlume://auth-callback#code=%C3%28"} << true << 1 << QStringList {}
            << QStringList {} << QStringList {};
        // An error in the fragment outranks a code in the query: no backend call and no navigation
        // follow. The expected text comes from the mapper itself, so a change of wording does not
        // break this row.
        QTest::newRow("error with a code: the error toast only")
            << QStringList {"paxlume://"
                            "auth-callback?code=abc#error=access_denied&error_description="
                            "Email+link+is+invalid+or+has+expired"}
            << true << 1 << QStringList {} << QStringList {}
            << QStringList {QStringLiteral("error:")
                   + AppErrorMapper::mapAuthRedirectError(QUrl(
                       "paxlume://auth-callback?code=abc#error=access_denied&error_description="
                       "Email+link+is+invalid+or+has+expired"))};
    }

    void verificationLinks()
    {
        QFETCH(QStringList, links);
        QFETCH(bool, finalizeResult);
        QFETCH(int, depth);
        QFETCH(QStringList, backendCalls);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, toasts);

        Fixture fixture;
        fixture.finalizeResult = finalizeResult;
        fixture.navigator.depth = depth;
        // Each link is awaited before the next starts, so the busy flag is clear again when the
        // repeated link arrives. That row therefore checks the memory of the last text, not the
        // busy check.
        for (const QString &link : links)
            awaitResult(fixture.state->handleIncomingAppLink(link));
        QCOMPARE(fixture.backendCalls, backendCalls);
        QCOMPARE(fixture.navigator.steps, steps);
        QCOMPARE(fixture.toasts, toasts);
        QVERIFY(!fixture.state->isHandlingVerification());
    }

    void aLinkArrivingWhileOneIsHandledIsIgnoredAndAFailureClearsBusy()
    {
        Fixture fixture;
        fixture.finalizeThrows = true;
        // The handler is started without being awaited and stops at the first suspension in the
        // backend callback. That leaves it busy while the second link comes in.
        const auto first = observe(fixture.state->handleIncomingAppLink(
            QStringLiteral("paxlume://auth-callback?code=one")));
        QVERIFY(fixture.state->isHandlingVerification());
        awaitResult(fixture.state->handleIncomingAppLink(
            QStringLiteral("paxlume://auth-callback?code=two")));
        QVERIFY(waitDone(first));
        QVERIFY(first->failed());
        QVERIFY(!fixture.state->isHandlingVerification());
        // Two calls, not four: the second link never reached the backend, and the failure came
        // from the first one's finalize.
        QCOMPARE(fixture.backendCalls, (QStringList {"complete", "finalize"}));

        // Busy is clear: a new link is handled.
        fixture.finalizeThrows = false;
        awaitResult(fixture.state->handleIncomingAppLink(
            QStringLiteral("paxlume://auth-callback?code=three")));
        QCOMPARE(fixture.backendCalls.size(), 4);
    }

    void theLaunchLinkAndLaterLinksComeFromTheHost()
    {
        Fixture fixture(true);
        // The answer and the event channel must be in place before initState(), which asks for the
        // launch link and starts listening.
        fixture.host.answerValue(kAppLinks, QStringLiteral("getInitialLink"),
            QStringLiteral("paxlume://auth-callback?code=1"));
        fixture.host.provideEvents(kAppLinkEvents);
        fixture.state->initState();
        QTRY_COMPARE(fixture.backendCalls.size(), 2);
        // An event sent before the subscription exists would have no listener, so the test waits
        // for it. The later link carries a different code because the same text is handled only
        // once; its two calls bring the total from 2 to 4.
        QTRY_VERIFY(fixture.host.isListening(kAppLinkEvents));
        fixture.host.emitEvent(kAppLinkEvents, QStringLiteral("paxlume://auth-callback?code=2"));
        QTRY_COMPARE(fixture.backendCalls.size(), 4);
        fixture.state->dispose();
        QTRY_VERIFY(!fixture.host.isListening(kAppLinkEvents));
    }

    void withoutTheLinkChannelsThereAreNoLinks()
    {
        Fixture fixture(true);
        fixture.state->initState();
        // Nothing will signal that no link came, so a fixed wait gives a wrong call time to show
        // up.
        QTest::qWait(50);
        QVERIFY(fixture.backendCalls.isEmpty());
    }

    // The scale is the width divided by 450, held between 0.85 and 1.25. Width 300 gives about
    // 0.67 and is raised to 0.85; 700 gives about 1.56 and is lowered to 1.25.
    void textScale_data()
    {
        QTest::addColumn<qreal>("width");
        QTest::addColumn<qreal>("scale");
        QTest::newRow("300: held at the minimum") << 300.0 << 0.85;
        QTest::newRow("450") << 450.0 << 1.0;
        QTest::newRow("500") << 500.0 << 500.0 / 450.0;
        QTest::newRow("700: held at the maximum") << 700.0 << 1.25;
    }

    void textScale()
    {
        QFETCH(qreal, width);
        QFETCH(qreal, scale);
        QCOMPARE(PaxlumeAppState::textScaleForWidth(width), scale);
    }

    void theHomeFollowsOnlyTheOnboardedFlagAndDisposeStartsTheFiveDisposals()
    {
        Fixture fixture;
        QSignalSpy changes(fixture.state.get(), &PaxlumeAppState::isOnboardedChanged);
        fixture.state->initState();
        fixture.onboarding->publish(false);
        fixture.onboarding->publish(true);
        fixture.onboarding->publish(true);
        QTRY_VERIFY(fixture.state->isOnboarded());
        // Gives a surplus change signal time to arrive before counting. Of false, true, true only
        // the first true differs from the flag's value, so one change is expected.
        QTest::qWait(20);
        QCOMPARE(changes.size(), 1);

        fixture.state->dispose();
        // The second call must do nothing: if the disposals ran again, the list would hold ten
        // names instead of five.
        fixture.state->dispose();
        QTRY_COMPARE(fixture.disposed,
            (QStringList {"tray", "backend", "runtime", "singleInstance", "diagnostics"}));
        // After dispose() the state no longer follows the repository, so this false must leave the
        // flag true.
        fixture.onboarding->publish(false);
        QTest::qWait(20);
        QVERIFY(fixture.state->isOnboarded());
    }

    void theRootViewShowsTheHomeForTheFlagAndScalesText()
    {
        Fixture fixture;
        // Declared after the fixture, so the view and its QML are destroyed before the state they
        // are bound to.
        QQuickView view;
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // The root item takes the view's size, so the width of 700 set below is what drives the
        // text scale to its maximum of 1.25.
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(700, 700);
        QQmlComponent dashboard(view.engine());
        dashboard.setData("import QtQuick\nItem { objectName: \"dashboard\" }", QUrl());
        QQmlComponent wizard(view.engine());
        wizard.setData("import QtQuick\nItem { objectName: \"wizard\" }", QUrl());
        // Initial properties are applied while the root object is created, so they have to be set
        // before setSource(). The two components stay owned by this function.
        view.setInitialProperties({{"appState", QVariant::fromValue(fixture.state.get())},
            {"dashboardPage", QVariant::fromValue(&dashboard)},
            {"setupWizardPage", QVariant::fromValue(&wizard)}});
        view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Paxlume/Ui/app/PaxlumeApp.qml")));
        QVERIFY2(view.rootObject(), qPrintable(view.errors().value(0).toString()));
        view.show();
        fixture.state->initState();

        // Returns an empty name while the loader or its item is missing, so the polling checks
        // simply try again until the page is loaded.
        const auto home = [&view] {
            const auto *loader = view.rootObject()->findChild<QQuickItem *>(QStringLiteral("home"));
            const auto *item = loader ? loader->property("item").value<QQuickItem *>() : nullptr;
            return item ? item->objectName() : QString();
        };
        QTRY_COMPARE(home(), QStringLiteral("wizard"));
        fixture.onboarding->publish(true);
        QTRY_COMPARE(home(), QStringLiteral("dashboard"));
        QTRY_COMPARE(view.rootObject()->property("textScale").toReal(), 1.25);
        // The theme's text sizes follow it.
        const int themeType = qmlTypeId("Paxlume.Ui", 1, 0, "AppTheme");
        // The singleton belongs to one engine, so it must be taken from the view's engine to see
        // the value this root view set.
        QCOMPARE(view.engine()->singletonInstance<AppTheme *>(themeType)->textScale(), 1.25);
        QCOMPARE(view.rootObject()->property("title").toString(), QStringLiteral("Paxlume"));
        fixture.state->dispose();
    }
};

QTEST_MAIN(TestPaxlumeAppState)
#include "tst_paxlume_app_state.moc"
