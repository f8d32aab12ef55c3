// The page-controller base: a controller made by a page finds the window's navigator; a page
// destroyed (or disposed) while its controller awaits runs nothing after the await; a failing
// action is reported and named by actionFailed; failure texts are shown only while the page is
// there.

#include "support/page_test_harness.h"

#include "core/async/shared_future.h"
#include "core/presentation/controllers/page_controller.h"

#include <QQmlEngine>
#include <QTest>

#include <stdexcept>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// Collects what the flow did, in order. A test keeps one on its stack and points
// FlowController::record at it, so the steps can still be read after the controller is gone.
struct Record {
    QStringList steps;
};

// A controller with one flow: await the gate, then note a step (and touch a member).
class FlowController : public PageController {
    Q_OBJECT

public:
    // Static because QML creates the controller in one test and gives no chance to hand it
    // anything. Both pointers are used unchecked, so a test must set them before it calls
    // runFlow().
    static inline Record *record = nullptr;
    static inline Completer<int> *gate = nullptr;

    using PageController::PageController;

    // The token is taken here, while the controller surely exists, and travels into the coroutine
    // as an argument.
    Q_INVOKABLE void runFlow() { start(_flow(aliveToken()), QStringLiteral("flow")); }

private:
    // The token is a by-value parameter, so it lives in the coroutine's frame and can be asked
    // after the await even when the controller itself no longer exists.
    QCoro::Task<void> _flow(AliveGuard::Token alive)
    {
        record->steps << QStringLiteral("before");
        const int value = co_await gate->future();
        // This check must come before any use of a member: once the controller is destroyed, even
        // the assignment below would write to freed memory.
        if (!alive)
            co_return;
        _lastValue = value;
        record->steps << QStringLiteral("after %1").arg(value);
    }

    // Written after the await so that resuming really uses the controller, as a page's own flow
    // would.
    int _lastValue = 0;
};

QCoro::Task<void> failingAction()
{
    // Awaiting before the throw keeps the action unfinished when start() returns;
    // aFailingActionIsReported counts one running action at that point.
    co_await laterTurn();
    throw std::runtime_error("The action failed.");
}

// The text is taken by value because the caller's argument may be gone by the time the coroutine
// resumes.
QCoro::Task<std::optional<QString>> textAction(std::optional<QString> text)
{
    co_await laterTurn();
    co_return text;
}

} // namespace

Q_DECLARE_METATYPE(std::optional<QString>)

class TestPageController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the tests, so the QML below can import Paxlume.Test and create the
    // controller itself.
    void initTestCase() { qmlRegisterType<FlowController>("Paxlume.Test", 1, 0, "FlowController"); }

    // Runs after each test and data row, also when one fails early. The reporter set in
    // aFailingActionIsReported holds a reference to a local list, so it must not stay installed
    // once that test returns.
    void cleanup() { setSpawnFailureReporter({}); }

    void aPageGoneDuringAnAwaitRunsNothingAfterIt()
    {
        Record record;
        Completer<int> gate;
        FlowController::record = &record;
        FlowController::gate = &gate;

        // Declared after the record and the gate, so it is destroyed first and a flow in its page
        // never outlives what the static pointers lead to.
        PageHarness harness;
        QVERIFY(harness.loadData(R"(
import Paxlume.Test
Item {
    Loader {
        objectName: "page"
        sourceComponent: Item {
            property alias controller: flow
            FlowController { id: flow }
        }
    }
})"));
        auto *loader = harness.find(QStringLiteral("page"));
        auto *page = loader->property("item").value<QQuickItem *>();
        auto *controller = page->property("controller").value<FlowController *>();
        QVERIFY(controller);
        QCOMPARE(controller->navigator(), &harness.navigator);

        controller->runFlow();
        QVERIFY(controller->busy());
        // The flow runs up to its first await inside runFlow(), so this step is there without
        // turning the event loop.
        QCOMPARE(record.steps, QStringList {"before"});
        // The page goes while the flow waits; then the wait ends.
        loader->setProperty("active", false);
        QTRY_VERIFY(loader->property("item").value<QQuickItem *>() == nullptr);
        // The loader lets go of its item before the item is deleted. Delivering the deferred
        // deletes here makes sure the controller is destroyed before the gate completes; otherwise
        // the flow could resume on a live object.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        gate.complete(7);
        // Gives a resumed flow its chance to run. Without these turns the comparison below could
        // pass merely because nothing had resumed yet.
        QTest::qWait(0);
        QCoreApplication::processEvents();
        QCOMPARE(record.steps, QStringList {"before"});
        QVERIFY(harness.warnings().isEmpty());
    }

    void aDisposedControllerRunsNothingAfterTheAwait()
    {
        Record record;
        Completer<int> gate;
        FlowController::record = &record;
        FlowController::gate = &gate;
        FlowController controller;
        controller.runFlow();
        // Here the object itself stays alive until the test ends, so only dispose() can be what
        // stops the flow after the gate.
        controller.dispose();
        gate.complete(1);
        QTest::qWait(0);
        QCoreApplication::processEvents();
        QCOMPARE(record.steps, QStringList {"before"});

        // A live one goes on.
        Completer<int> second;
        // The first flow took its future from the old gate before it suspended, so swapping the
        // pointer affects only the flow started next.
        FlowController::gate = &second;
        FlowController live;
        live.runFlow();
        second.complete(2);
        // The record is shared by both controllers: one "before" from each, then "after 2" from
        // the live one only. The inner parentheses keep the commas of the list from splitting the
        // macro's arguments.
        QTRY_COMPARE(record.steps, (QStringList {"before", "before", "after 2"}));
        QTRY_VERIFY(!live.busy());
    }

    void aFailingActionIsReported()
    {
        QStringList reported;
        // Joins label and failure into one string, so a single comparison checks both: "send
        // files" and the exception's text give "send files: The action failed."
        setSpawnFailureReporter([&reported](const QString &label, std::exception_ptr failure) {
            reported << label + QStringLiteral(": ") + describeFailure(failure);
        });
        FlowController controller;
        QStringList failedLabels;
        connect(&controller, &PageController::actionFailed,
            [&failedLabels](const QString &label) { failedLabels << label; });

        controller.start(failingAction(), QStringLiteral("send files"));
        QCOMPARE(controller.runningActions(), 1);
        QTRY_COMPARE(reported, QStringList {"send files: The action failed."});
        // Compared without waiting: by the time the report is seen, the signal must have been
        // emitted, exactly once, and the count must be back to 0.
        QCOMPARE(failedLabels, QStringList {"send files"});
        QCOMPARE(controller.runningActions(), 0);
    }

    void failureTextsAreShownOnlyWhileThePageIsThere_data()
    {
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<bool>("disposeFirst");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("a text") << std::optional<QString>("Unable to update.") << false
                                << QStringList {"Unable to update."};
        QTest::newRow("none") << std::optional<QString>() << false << QStringList {};
        // Two spaces are a present optional with nothing to read in it; it must be treated like no
        // text at all.
        QTest::newRow("blank") << std::optional<QString>("  ") << false << QStringList {};
        QTest::newRow("page gone")
            << std::optional<QString>("Unable to update.") << true << QStringList {};
    }

    void failureTextsAreShownOnlyWhileThePageIsThere()
    {
        QFETCH(std::optional<QString>, text);
        QFETCH(bool, disposeFirst);
        QFETCH(QStringList, shown);

        QStringList presented;
        FlowController controller;
        // The presenter writes to a list declared before the controller, so the list outlives it.
        controller.setErrorPresenter(
            [&presented](const QString &message) { presented << message; });
        controller.startReporting(textAction(text), QStringLiteral("update"));
        if (disposeFirst)
            controller.dispose();
        QTest::qWait(0);
        // A live controller is waited for until its count returns to 0. A disposed one is expected
        // to keep counting the action, so 1 is the wanted value for "page gone".
        QTRY_COMPARE(controller.runningActions(), disposeFirst ? 1 : 0);
        QCoreApplication::processEvents();
        QCOMPARE(presented, shown);
    }
};

QTEST_MAIN(TestPageController)
#include "tst_page_controller.moc"
