/*
 * Checks how calls, replies and events cross between the library and its host, and how strictly
 * call arguments are read. A FakeHost or a bare ChannelLink plays the far side, and observe()
 * turns a pending call into an outcome that can be read later. Messages cross on a later turn of
 * the thread's queue, so a test sets up the handlers, makes its call and then lets runPostedWork()
 * deliver; checks made before that point show that nothing ran inside the call. The argument
 * reader needs no channel and is mostly tested directly on values.
 */
#include "channels/argument_reader.h"
#include "channels/channel_errors.h"
#include "channels/channel_value.h"
#include "channels/event_channel.h"
#include "channels/method_channel.h"
#include "support/async_test_support.h"
#include "support/fake_host.h"

#include <QDateTime>
#include <QStringList>
#include <QTest>

using namespace paxlume;
using paxlume::test::FakeHost;
using paxlume::test::observe;

namespace {

const QString kChannel = QStringLiteral("paxlume/test");
const QString kEvents = QStringLiteral("paxlume/test_events");

// Flattens values, errors and the end of a stream into strings, so that the order among several
// listeners can be compared as one list. The handlers keep a pointer to this object, so the log
// has to be declared before the subscriptions that use it and outlive them.
struct EventLog {
    QStringList entries;
    StreamHandlers<QVariant> handlers(const QString &name)
    {
        return {
            [this, name](const QVariant &value) {
                entries.append(QStringLiteral("%1:%2").arg(name, value.toString()));
            },
            [this, name](std::exception_ptr error) {
                // An exception_ptr can only be looked into by rethrowing it. A PlatformException
                // is logged with its code, as in "a:error monitor_failed"; anything else lands in
                // the catch-all and would show up as a mismatch.
                try {
                    std::rethrow_exception(error);
                } catch (const PlatformException &platform) {
                    entries.append(QStringLiteral("%1:error %2").arg(name, platform.code()));
                } catch (...) {
                    entries.append(name + QStringLiteral(":other error"));
                }
            },
            [this, name] { entries.append(name + QStringLiteral(":done")); },
        };
    }
};

// Takes its parameters by value because the coroutine goes on after the calling statement has
// ended. The caller drops the returned task; a QCoro task starts at once and runs to its end
// without its handle.
QCoro::Task<void> observeInOrder(QCoro::Task<QVariant> call, std::shared_ptr<QStringList> resumed)
{
    const QVariant value = co_await call;
    // Appended on resumption, so the list shows the order in which callers woke up, not the order
    // in which they called.
    resumed->append(value.toString());
}

} // namespace

class TestChannels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Posted work belongs to the thread and not to a test. Running what is left keeps it from
    // being delivered in the middle of the next test.
    void cleanup() { runPostedWork(); }

    // -- Method calls ---------------------------------------------------------------------------

    void missingHandlerOrNotImplementedIsAMissingChannel_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::newRow("no handler") << false;
        QTest::newRow("not implemented") << true;
    }

    void missingHandlerOrNotImplementedIsAMissingChannel()
    {
        QFETCH(bool, registered);
        FakeHost host;
        // A registered channel without an answer for "go" replies that the method is not
        // implemented; without registration there is no handler at all. The caller gets the same
        // exception in both rows.
        if (registered)
            host.registerChannel(kChannel);
        // The MethodChannel is a temporary that is gone before the call is answered, so a pending
        // call may not depend on the object it was made through.
        auto result
            = observe(MethodChannel(host.library(), kChannel).invokeMethod(QStringLiteral("go")));
        runPostedWork();
        const auto missing = test::failureAs<MissingChannelException>(*result);
        QVERIFY(missing);
        QCOMPARE(missing->channel(), kChannel);
        QCOMPARE(missing->method(), QStringLiteral("go"));
    }

    void unconnectedMessengerFindsNoChannel()
    {
        // A default-constructed Messenger has no other end. The call still returns a task, and the
        // failure comes out of that task instead of being thrown at the call.
        auto result = observe(Messenger().invokeMethod(kChannel, QStringLiteral("go")));
        runPostedWork();
        QVERIFY_THROWS_EXCEPTION(MissingChannelException, result->rethrow());
    }

    void platformErrorPassesThroughUnchanged()
    {
        FakeHost host;
        // The details hold a string and a 64-bit integer, both of which a channel carries as they
        // are, so the map that arrives can be compared as a whole.
        const QVariantMap details {{QStringLiteral("path"), QStringLiteral("/tmp/x")},
            {QStringLiteral("attempt"), qint64(2)}};
        host.answerError(kChannel, QStringLiteral("save"), QStringLiteral("file_ingress_failed"),
            QStringLiteral("Could not save."), details);
        auto result = observe(host.library().invokeMethod(kChannel, QStringLiteral("save")));
        runPostedWork();
        const auto error = test::failureAs<PlatformException>(*result);
        QVERIFY(error);
        QCOMPARE(error->code(), QStringLiteral("file_ingress_failed"));
        QCOMPARE(error->message(), QStringLiteral("Could not save."));
        QCOMPARE(error->details(), QVariant(details));
    }

    void valuesCrossUnchanged_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("kind");
        QTest::newRow("null") << QVariant() << int(ChannelValueKind::Null);
        QTest::newRow("bool") << QVariant(true) << int(ChannelValueKind::Bool);
        // 2^40 does not fit in 32 bits, so an integer narrowed on the way would come back changed.
        QTest::newRow("integer") << QVariant::fromValue(qint64(1) << 40)
                                 << int(ChannelValueKind::Integer);
        QTest::newRow("double 3.0") << QVariant(3.0) << int(ChannelValueKind::Double);
        QTest::newRow("string") << QVariant(QStringLiteral("é")) << int(ChannelValueKind::String);
        // The length is given because the first byte is zero: read as a C string, the literal
        // would be empty.
        QTest::newRow("bytes") << QVariant(QByteArray("\0\1", 2)) << int(ChannelValueKind::Bytes);
        QTest::newRow("list") << QVariant(QVariantList {qint64(1), 1.0})
                              << int(ChannelValueKind::List);
        QTest::newRow("map") << QVariant(QVariantMap {{QStringLiteral("a"), QVariant()}})
                             << int(ChannelValueKind::Map);
    }

    void valuesCrossUnchanged()
    {
        QFETCH(QVariant, value);
        QFETCH(int, kind);
        FakeHost host;
        // The echo sends each value across twice, once as the argument and once as the reply. The
        // recorded call and the result together cover both directions.
        host.answer(
            kChannel, QStringLiteral("echo"), [](const QVariant &arguments) { return arguments; });
        auto result = observe(host.library().invokeMethod(kChannel, QStringLiteral("echo"), value));
        runPostedWork();
        QVERIFY(result->succeeded());
        // The kind is checked apart from the value because QVariant compares numbers across types:
        // a double 3.0 that came back as the integer 3 would still pass the comparison below.
        QCOMPARE(int(channelValueKind(*result->value)), kind);
        QCOMPARE(*result->value, value);
        QCOMPARE(host.calls(kChannel).size(), 1);
        QCOMPARE(host.calls(kChannel).first().arguments, value);
    }

    void sendersSmallerTypesAreNormalised()
    {
        // Three types that a caller may well pass but a channel does not carry as such: a 32-bit
        // int, a float and a QStringList. They are widened to a 64-bit integer, a double and a
        // list of variants.
        const QVariant sent
            = QVariantMap {{QStringLiteral("port"), 49876}, {QStringLiteral("ratio"), 0.5f},
                {QStringLiteral("names"), QStringList {QStringLiteral("a")}}};
        const QVariant canonical = toChannelValue(sent);
        const auto map = canonical.toMap();
        QCOMPARE(int(channelValueKind(map.value(QStringLiteral("port")))),
            int(ChannelValueKind::Integer));
        QCOMPARE(map.value(QStringLiteral("port")).toLongLong(), 49876);
        QCOMPARE(int(channelValueKind(map.value(QStringLiteral("ratio")))),
            int(ChannelValueKind::Double));
        QCOMPARE(map.value(QStringLiteral("names")), QVariant(QVariantList {QStringLiteral("a")}));
    }

    void unsupportedArgumentsFailTheCall()
    {
        FakeHost host;
        // An answer is registered so that the argument is the only thing left that can make the
        // call fail.
        host.answerValue(kChannel, QStringLiteral("go"));
        // The date sits inside a map, so the check has to go down into containers and not stop at
        // the outer type.
        const QVariant arguments
            = QVariantMap {{QStringLiteral("when"), QDateTime::currentDateTimeUtc()}};
        auto result
            = observe(host.library().invokeMethod(kChannel, QStringLiteral("go"), arguments));
        runPostedWork();
        QVERIFY_THROWS_EXCEPTION(ChannelValueError, result->rethrow());
        // The value is refused on the sending side, before the host has recorded any call.
        QVERIFY(host.calls().isEmpty());
    }

    void callsAndRepliesNeverArriveReentrantly()
    {
        FakeHost host;
        bool invoking = false;
        bool handlerRanInsideInvoke = false;
        auto resumed = std::make_shared<QStringList>();
        host.answerLater(kChannel, QStringLiteral("go"), [&](MethodCall call, MethodReply reply) {
            // `invoking` is true only while invokeMethod() is on the stack, so this notes a
            // handler that was run from inside the call. Once set, it stays set.
            handlerRanInsideInvoke = handlerRanInsideInvoke || invoking;
            reply.success(call.arguments); // answered at once, still delivered on a later turn
            // Holds in all three runs of the handler: the replies to calls 0 and 1 are queued
            // behind the calls already waiting, so no caller has resumed when call 2 is handled.
            QVERIFY(resumed->isEmpty());
        });
        for (qint64 i = 0; i < 3; ++i) {
            invoking = true;
            observeInOrder(host.library().invokeMethod(kChannel, QStringLiteral("go"), i), resumed);
            invoking = false;
        }
        // Three calls have been made, and the host has heard of none of them until the queue runs.
        QVERIFY(host.calls().isEmpty());
        runPostedWork();
        QVERIFY(!handlerRanInsideInvoke);
        QCOMPARE(*resumed, (QStringList {"0", "1", "2"}));
        QCOMPARE(host.calls().size(), 3);
        for (qint64 i = 0; i < 3; ++i)
            QCOMPARE(host.calls().at(i).arguments.toLongLong(), i);
    }

    void replyMayComeLaterAndCountsOnce()
    {
        FakeHost host;
        // The reply is moved out of the handler and kept, so the call stays open after the handler
        // has returned.
        std::optional<MethodReply> kept;
        host.answerLater(kChannel, QStringLiteral("slow"),
            [&kept](MethodCall, MethodReply reply) { kept.emplace(std::move(reply)); });
        auto result = observe(host.library().invokeMethod(kChannel, QStringLiteral("slow")));
        runPostedWork();
        QVERIFY(kept && !result->done);
        kept->success(QStringLiteral("first"));
        // Has to be set before the second answer, which gives the warning. QTest also fails the
        // test if the announced message never comes.
        QTest::ignoreMessage(
            QtWarningMsg, "Paxlume slow on paxlume/test was answered more than once");
        kept->error(QStringLiteral("late"), QStringLiteral("Too late."));
        QVERIFY(!result->done); // delivered on a later turn
        runPostedWork();
        QCOMPARE(*result->value, QVariant(QStringLiteral("first")));
    }

    void droppedReplyFailsTheCall()
    {
        FakeHost host;
        // The reply is destroyed unanswered when the handler returns. That has to settle the call
        // with a failure, or its caller would stay suspended for good.
        host.answerLater(kChannel, QStringLiteral("drop"), [](MethodCall, MethodReply) {});
        auto result = observe(host.library().invokeMethod(kChannel, QStringLiteral("drop")));
        runPostedWork();
        QVERIFY_THROWS_EXCEPTION(BrokenPromiseError, result->rethrow());
    }

    void libraryCanAnswerTheHostToo()
    {
        ChannelLink link;
        // The handler is registered through a temporary MethodChannel and still answers later, so
        // the registration belongs to the messenger and not to the channel object.
        MethodChannel(link.library(), kChannel)
            .setMethodCallHandler(
                [](MethodCall call, MethodReply reply) { reply.success(call.method); });
        auto result
            = observe(MethodChannel(link.host(), kChannel).invokeMethod(QStringLiteral("targets")));
        runPostedWork();
        QCOMPARE(*result->value, QVariant(QStringLiteral("targets")));
    }

    // -- Event channels -------------------------------------------------------------------------

    void firstListenerListensAndLastOneCancels()
    {
        FakeHost host;
        host.provideEvents(kEvents);
        const EventChannel channel(host.library(), kEvents);
        auto a = channel.receiveStream().listen([](const QVariant &) {});
        // A second EventChannel object for the same name: listeners are counted per messenger and
        // name, so the host sees one listen for both.
        auto b
            = EventChannel(host.library(), kEvents).receiveStream().listen([](const QVariant &) {});
        QCOMPARE(host.listenCount(kEvents), 0); // listen reaches the host on a later turn
        runPostedWork();
        QCOMPARE(host.listenCount(kEvents), 1);
        a.cancel();
        runPostedWork();
        // One listener leaving says nothing to the host while the other is still there.
        QCOMPARE(host.cancelCount(kEvents), 0);
        b.cancel();
        // The last cancel is posted too, so the host goes on as if listened to until the queue has
        // run.
        QVERIFY(host.isListening(kEvents));
        runPostedWork();
        QCOMPARE(host.cancelCount(kEvents), 1);
        QVERIFY(!host.isListening(kEvents));
        auto c = channel.receiveStream().listen([](const QVariant &) {});
        runPostedWork();
        // The count is a running total: the first round gave 1, and a listener arriving after the
        // last one left starts a second round.
        QCOMPARE(host.listenCount(kEvents), 2);
    }

    void everyListenerGetsEveryEventInOrder()
    {
        FakeHost host;
        host.provideEvents(kEvents);
        EventLog log;
        auto a = host.library().eventStream(kEvents).listen(log.handlers(QStringLiteral("a")));
        auto b = host.library().eventStream(kEvents).listen(log.handlers(QStringLiteral("b")));
        runPostedWork();
        host.emitEvent(kEvents, QStringLiteral("1"));
        // An error takes its place in the queue between the two events and does not end the
        // stream: "2" still arrives after it.
        host.emitError(kEvents, QStringLiteral("monitor_failed"), QStringLiteral("Failed."));
        host.emitEvent(kEvents, QStringLiteral("2"));
        QVERIFY(log.entries.isEmpty());
        runPostedWork();
        // Each item goes to both listeners, in the order they joined, before the next item is
        // delivered.
        QCOMPARE(log.entries,
            (QStringList {
                "a:1", "b:1", "a:error monitor_failed", "b:error monitor_failed", "a:2", "b:2"}));
    }

    void eventsAfterCancelAreDropped()
    {
        FakeHost host;
        host.provideEvents(kEvents);
        EventLog log;
        auto a = host.library().eventStream(kEvents).listen(log.handlers(QStringLiteral("a")));
        runPostedWork();
        // The control: while listening, an event sent the same way arrives.
        host.emitEvent(kEvents, QStringLiteral("before"));
        runPostedWork();
        QCOMPARE(log.entries, QStringList {"a:before"});
        a.cancel();
        QVERIFY(host.isListening(kEvents)); // the cancel has not reached the host: it still sends
        host.emitEvent(kEvents, QStringLiteral("in flight"));
        runPostedWork();
        // Sent once the host has handled the cancel, whereas "in flight" was sent before. Together
        // they cover both sides of the moment the host stops listening.
        host.emitEvent(kEvents, QStringLiteral("after"));
        runPostedWork();
        QCOMPARE(log.entries, QStringList {"a:before"});
    }

    void missingEventChannelGivesNoEvents()
    {
        FakeHost host;
        EventLog log;
        // No event channel was provided under this name. Listening to it is quiet: the log stays
        // empty, so neither an error nor an end reaches the listener, and cancelling does no harm.
        auto a = host.library().eventStream(kEvents).listen(log.handlers(QStringLiteral("a")));
        runPostedWork();
        a.cancel();
        runPostedWork();
        QVERIFY(log.entries.isEmpty());
    }

    void endOfStreamDeliversDone()
    {
        ChannelLink link;
        EventSink kept;
        // The sink is copied out of the listen handler so that the test can go on sending after
        // the handler has returned. The empty second handler means that a cancel is not acted on.
        link.host().setStreamHandler(kEvents, {[&kept](EventSink sink) { kept = sink; }, {}});
        EventLog log;
        auto a = link.library().eventStream(kEvents).listen(log.handlers(QStringLiteral("a")));
        runPostedWork();
        kept.success(QStringLiteral("last"));
        kept.endOfStream();
        // Sent after the end but before anything was delivered. The end takes effect when it is
        // called, so this value is dropped although "last" is still waiting in the queue.
        kept.success(QStringLiteral("ignored"));
        runPostedWork();
        QCOMPARE(log.entries, (QStringList {"a:last", "a:done"}));
        QVERIFY(!kept.isActive());
    }

    // -- Argument reader ------------------------------------------------------------------------

    void argumentReaderIsStrict_data()
    {
        QTest::addColumn<QVariant>("arguments");
        QTest::addColumn<QString>("read");
        // Names the reader method that the row calls; the test function maps the text to the
        // method.
        QTest::addColumn<QVariant>("expected"); // invalid: missing

        const QVariant text = QVariantMap {{QStringLiteral("k"), QStringLiteral("v")}};
        const QVariant whole = QVariantMap {{QStringLiteral("k"), qint64(3)}};
        const QVariant flag = QVariantMap {{QStringLiteral("k"), true}};
        const QVariant real = QVariantMap {{QStringLiteral("k"), 3.0}};
        const QVariant null = QVariantMap {{QStringLiteral("k"), QVariant()}};

        QTest::newRow("absent arguments") << QVariant() << "string" << QVariant();
        QTest::newRow("arguments a list")
            << QVariant(QVariantList {QStringLiteral("v")}) << "string" << QVariant();
        QTest::newRow("missing key")
            << QVariant(QVariantMap {{QStringLiteral("other"), QStringLiteral("v")}}) << "string"
            << QVariant();
        QTest::newRow("null value") << null << "string" << QVariant();
        QTest::newRow("int for a string") << whole << "string" << QVariant();
        QTest::newRow("bool for an int") << flag << "integer" << QVariant();
        // The value 3.0 is a whole number and still refused: the type decides, not whether a
        // conversion would lose anything.
        QTest::newRow("double for an int") << real << "integer" << QVariant();
        QTest::newRow("string for a bool") << text << "boolean" << QVariant();
        QTest::newRow("int for a bool") << whole << "boolean" << QVariant();
        QTest::newRow("string") << text << "string" << QVariant(QStringLiteral("v"));
        QTest::newRow("int") << whole << "integer" << QVariant::fromValue(qint64(3));
        QTest::newRow("bool") << flag << "boolean" << QVariant(true);
        // The one widening the reader allows: number() takes the integer 3 and gives 3.0, while
        // integer() refuses a double.
        QTest::newRow("number from int") << whole << "number" << QVariant(3.0);
        QTest::newRow("number from double") << real << "number" << QVariant(3.0);
        QTest::newRow("string for a number") << text << "number" << QVariant();
    }

    void argumentReaderIsStrict()
    {
        QFETCH(QVariant, arguments);
        QFETCH(QString, read);
        QFETCH(QVariant, expected);
        const ArgumentReader reader(arguments);
        const QString key = QStringLiteral("k");
        // Stays invalid unless the reader gives a value, which is how a refused read matches the
        // invalid `expected` of its row.
        QVariant actual;
        if (read == QLatin1String("string")) {
            if (auto v = reader.string(key))
                actual = *v;
        } else if (read == QLatin1String("integer")) {
            if (auto v = reader.integer(key))
                actual = QVariant::fromValue(*v);
        } else if (read == QLatin1String("boolean")) {
            if (auto v = reader.boolean(key))
                actual = *v;
        } else if (read == QLatin1String("number")) {
            if (auto v = reader.number(key))
                actual = *v;
        }
        QCOMPARE(actual, expected);
    }

    void stringMapNeedsTextValues()
    {
        const ArgumentReader good(QVariantMap {
            {QStringLiteral("headers"), QVariantMap {{QStringLiteral("a"), QStringLiteral("1")}}}});
        QCOMPARE(good.stringMap(QStringLiteral("headers"))->value(QStringLiteral("a")),
            QStringLiteral("1"));
        const ArgumentReader bad(QVariantMap {
            {QStringLiteral("headers"), QVariantMap {{QStringLiteral("a"), qint64(1)}}}});
        // A single value that is not text refuses the whole map; the entry is not skipped or
        // converted.
        QVERIFY(!bad.stringMap(QStringLiteral("headers")));
    }

    void badArgumentsAnswer()
    {
        FakeHost host;
        host.answerLater(kChannel, QStringLiteral("open"), [](MethodCall call, MethodReply reply) {
            // The call below passes a plain integer instead of a map. The reader can still be
            // built from it and finds no key, so the handler needs no check of its own for the
            // shape of the arguments.
            const ArgumentReader reader(call.arguments);
            if (!reader.string(QStringLiteral("savedPath")))
                return reply.badArguments(QStringLiteral("savedPath is required."));
            reply.success();
        });
        auto result
            = observe(host.library().invokeMethod(kChannel, QStringLiteral("open"), qint64(1)));
        runPostedWork();
        const auto error = test::failureAs<PlatformException>(*result);
        QVERIFY(error);
        QCOMPARE(error->code(), QStringLiteral("bad_args"));
        QCOMPARE(error->message(), QStringLiteral("savedPath is required."));
        // badArguments() sends only a code and a message, so the details arrive as an invalid
        // variant.
        QVERIFY(!error->details().isValid());
    }
};

// A core application is enough, since nothing here draws; the test therefore runs without a
// display.
QTEST_GUILESS_MAIN(TestChannels)
#include "tst_channels.moc"
