// The main window on a real X server: fixed size, closing only hides, and "paxlume/window"
// presents it after its delay, behind its reply, and once the library's root item is there.

#include "core/async/later.h"
#include "host_test_support.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace paxlume;
using paxlume::test::observe;
using paxlume::test::TestHost;

namespace {

const QString kWindow = QStringLiteral("paxlume/window");
const QString kShowMainWindow = QStringLiteral("showMainWindow");

} // namespace

// Every test builds its own TestHost, so the window, the termination count and a pending
// presentation start fresh and nothing carries over from one test to the next.
class TestMainWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theWindowIsFixedAndStartsHidden()
    {
        TestHost host;
        auto &window = host.window();
        QCOMPARE(window.title(), QStringLiteral("Paxlume"));
        QCOMPARE(window.size(), QSize(450, 700));
        // Equal minimum and maximum sizes are what keep a window manager from resizing the window;
        // the current size alone would not show that.
        QCOMPARE(window.minimumSize(), QSize(450, 700));
        QCOMPARE(window.maximumSize(), QSize(450, 700));
        QVERIFY(!(window.flags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(window.flags() & Qt::WindowCloseButtonHint);
        QVERIFY(!window.isVisible());
    }

    // The counter property is a mark on the root item: if closing destroyed the scene and showing
    // built a new one, the value 7 would be gone.
    void closingHidesAndTheSameWindowComesBack()
    {
        TestHost host;
        auto &window = host.window();
        host.call(kWindow, kShowMainWindow);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        host.rootItem->setProperty("counter", 7);

        // QWindow::close() returns false when the close event was refused, so this checks that the
        // window turns the close down and hides itself instead, without a termination being
        // counted.
        QVERIFY(!window.close());
        QVERIFY(!window.isVisible());
        QCOMPARE(host.terminations, 0);

        host.call(kWindow, kShowMainWindow);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // rootObject() is null when the item was placed into the window by hand instead of being
        // loaded from a source. The item is then looked up as the first child of the content item.
        QCOMPARE(
            window.rootObject() ? window.rootObject() : window.contentItem()->childItems().first(),
            host.rootItem);
        QCOMPARE(host.rootItem->property("counter").toInt(), 7);

        host.call(kWindow, QStringLiteral("hideMainWindow"));
        QVERIFY(!window.isVisible());
    }

    void theWindowShowsAfterItsDelayAndBehindTheReply_data()
    {
        QTest::addColumn<QVariant>("arguments");
        QTest::addColumn<int>("delayMs");

        const auto delay = [](const QVariant &value) {
            return QVariant(QVariantMap {{QStringLiteral("delayMs"), value}});
        };
        // A negative, fractional, textual or absent delay, or arguments that are no map, must
        // count as 0 and not as an error, since the test also requires the call to succeed. Thus
        // 2.5 is not cut to 2 ms.
        QTest::newRow("-5") << delay(qint64 {-5}) << 0;
        QTest::newRow("0") << delay(qint64 {0}) << 0;
        QTest::newRow("2.5") << delay(2.5) << 0;
        QTest::newRow("text") << delay(QStringLiteral("x")) << 0;
        QTest::newRow("missing") << QVariant(QVariantMap {}) << 0;
        QTest::newRow("not a map") << QVariant(QVariantList {qint64 {300}}) << 0;
        QTest::newRow("300") << delay(qint64 {300}) << 300;
    }

    void theWindowShowsAfterItsDelayAndBehindTheReply()
    {
        QFETCH(QVariant, arguments);
        QFETCH(int, delayMs);

        TestHost host;
        auto &window = host.window();
        // Starts as true so that the check for false below also fails if the coroutine ends
        // without having written it.
        bool visibleAtReply = true;
        QElapsedTimer sinceCall;
        sinceCall.start();
        // The coroutine takes what it needs as parameters and captures nothing: parameters live in
        // its frame, whereas the lambda object is gone at the end of this statement. The two
        // pointers refer to locals of the test, which outlive the wait below.
        const auto reply = observe([](Messenger library, QVariant arguments, bool *visibleAtReply,
                                       QQuickView *window) -> QCoro::Task<void> {
            co_await library.invokeMethod(kWindow, kShowMainWindow, arguments);
            *visibleAtReply = window->isVisible();
        }(host.library, arguments, &visibleAtReply, &window));
        QVERIFY(test::waitDone(reply));
        QVERIFY2(reply->succeeded(), qPrintable(reply->failureText()));
        QVERIFY(!visibleAtReply);

        if (delayMs == 0) {
            // Right behind the reply, with no timer in between.
            runPostedWork();
            QVERIFY(window.isVisible());
        } else {
            // No event loop runs between this check and the making of the spy, so the change to
            // visible can't slip past before the spy listens.
            QVERIFY(!window.isVisible());
            QSignalSpy shown(&window, &QWindow::visibleChanged);
            QVERIFY(shown.wait(5000));
            QVERIFY(window.isVisible());
            // The clock was started before the call, so the time measured includes the whole
            // delay. Only the lower bound is checked, because a loaded machine may show the window
            // later.
            QVERIFY(sinceCall.elapsed() >= delayMs);
        }
    }

    // With no root item the request is accepted but stays pending, even after the posted work has
    // run. Adding the item is enough for a later retry to show the window, with no second request.
    void aRequestWaitsForTheRootItem()
    {
        TestHost host(TestHost::Root::none);
        auto &window = host.window();
        host.call(kWindow, kShowMainWindow);
        runPostedWork();
        QVERIFY(host.delegate->isWindowPresentationPending());
        QVERIFY(!window.isVisible());

        auto *item = test::addRootItem(window, host.appOwner);
        QTRY_VERIFY(window.isVisible());
        QVERIFY(!host.delegate->isWindowPresentationPending());
        QCOMPARE(window.contentItem()->childItems().first(), item);
    }

    void anActivationPresentsAPendingWindow()
    {
        host::HostDelegate::Options options;
        options.presentationRetryInterval = std::chrono::hours(1); // only the activation retries
        TestHost host(TestHost::Root::none, options);
        host.delegate->requestMainWindowPresentation();
        QVERIFY(host.delegate->isWindowPresentationPending());

        test::addRootItem(host.window(), host.appOwner);
        // The checks follow with no loop turn in between, so the activation has to present the
        // window within this very call.
        host.delegate->applicationDidBecomeActive();
        QVERIFY(host.window().isVisible());
        QVERIFY(!host.delegate->isWindowPresentationPending());
    }

    void aRequestGivesUpAfterItsLastAttempt()
    {
        host::HostDelegate::Options options;
        options.presentationRetryInterval = std::chrono::milliseconds(1);
        TestHost host(TestHost::Root::none, options);
        // Must come before the request. QTest fails the test if the announced warning does not
        // arrive, so this also checks that giving up is logged.
        QTest::ignoreMessage(
            QtWarningMsg, "Paxlume failed to present the main window before timing out.");
        QElapsedTimer timer;
        timer.start();
        host.delegate->requestMainWindowPresentation();
        QTRY_VERIFY(!host.delegate->isWindowPresentationPending());
        // Attempts 0 to 100: a hundred waits of at least 1 ms.
        QVERIFY(timer.elapsed() >= host::HostDelegate::kLastPresentationAttempt);
        QVERIFY(!host.window().isVisible());
    }

    void ctrlQQuitsAsTheTraysQuitDoes()
    {
        TestHost host;
        auto &window = host.window();
        host.call(kWindow, kShowMainWindow);
        // The key press is delivered to the window as a shortcut, which needs the window to be
        // active; being exposed is not enough.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(host.terminations, 1);
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
