// The host delegate: the channel registry, the owed "pending", the common answers of the method
// tables and the quit that "terminateApp" asks for.

#include "channels/channel_errors.h"
#include "core/async/later.h"
#include "host/channel_registry.h"
#include "host/native_tray.h"
#include "host_test_support.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

using namespace paxlume;
using paxlume::test::EventRecorder;
using paxlume::test::observe;
using paxlume::test::TestHost;

namespace {

const QString kWindow = QStringLiteral("paxlume/window");
const QString kTray = QStringLiteral("paxlume/tray");
const QString kFileIngressEvents = QStringLiteral("paxlume/file_ingress_events");

// What a method call may come back with: success with a null value, a MissingChannelException for
// an unknown method, or a PlatformException with the code "bad_args" and the row's message.
enum class Expect { null, notImplemented, badArguments };

} // namespace

// Needed for a test table column of this type. It has to stand at global scope, after the enum and
// outside the unnamed namespace.
Q_DECLARE_METATYPE(Expect)

class TestHostDelegate : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theEntryRunsWithEveryChannelInTableOrder()
    {
        TestHost host;
        const QStringList expected {
            "paxlume/clipboard",
            "paxlume/clipboard_events",
            "paxlume/file_ingress",
            "paxlume/file_ingress_events",
            "paxlume/file_ingress_receive_events",
            "paxlume/share_panel",
            "paxlume/startup",
            "paxlume/tray",
            "paxlume/tray_events",
            "paxlume/window",
            "paxlume/desktop_updates",
            "paxlume/notifications",
            "paxlume/notification_actions",
            "paxlume/network_events",
            // Beside the fourteen: the deep links and the quit requests.
            "paxlume/app_links",
            "paxlume/app_link_events",
            "paxlume/quit_requests",
        };
        // The lists are compared in order, so moving a channel in the host's table fails here just
        // as a missing one does.
        QCOMPARE(host.channelsSeenByEntry, expected);

        // Later configurations (the launch's next turn, every activation) create nothing again.
        runPostedWork();
        host.delegate->configureChannelsWhenReady();
        host.delegate->applicationDidBecomeActive();
        QCOMPARE(host.delegate->channels().createdChannels(), expected);
        // create() returns false once the channels exist, and the list compared above has gained
        // no duplicates.
        QVERIFY(!host.delegate->channels().create());
        // The window starts hidden and out of the way.
        QVERIFY(!host.window().isVisible());
    }

    void anOwedPendingIsSentOnceWhenListenAndActivationMeet()
    {
        TestHost host;
        // Nobody listens yet, so the event can't be delivered and stays owed until a listener is
        // there.
        host.delegate->notePendingFileIngressEvent();

        EventRecorder recorder(host.library, kFileIngressEvents);
        // The listen reaches the host on the next turn; the activation runs in that same turn.
        postLater([] { Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive); });
        QTRY_COMPARE(recorder.events.size(), 1);
        QCOMPARE(recorder.events.first(), QVariant(QStringLiteral("pending")));

        // Flush: a call and its reply travel behind anything still on its way.
        Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
        // Becoming active again is a fresh occasion to send. A debt that had not been cleared by
        // the first delivery would show up as a second event.
        Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
        // The call returns after its reply has come, so a wrongly repeated event would already be
        // recorded when the count is checked. A plain check without this round trip could pass too
        // early.
        host.call(kWindow, QStringLiteral("hideMainWindow"));
        QCOMPARE(recorder.events.size(), 1);

        // Owed again while the listener is there: sent at once.
        host.delegate->notePendingFileIngressEvent();
        QTRY_COMPARE(recorder.events.size(), 2);
        Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    }

    void eachEventChannelKeepsTheCurrentListener_data()
    {
        QTest::addColumn<QString>("channel");
        // One row for each of these channels, named after it; the quit requests have a test of
        // their own below.
        for (const auto *channel : {"paxlume/clipboard_events", "paxlume/file_ingress_events",
                 "paxlume/file_ingress_receive_events", "paxlume/tray_events",
                 "paxlume/notification_actions", "paxlume/network_events"})
            QTest::newRow(channel) << QString::fromLatin1(channel);
    }

    void eachEventChannelKeepsTheCurrentListener()
    {
        QFETCH(QString, channel);
        TestHost host;
        auto &channels = host.delegate->channels();
        // Creating a channel gives it no sink; that takes a listener.
        QVERIFY(!channels.sink(channel));

        // The optional lets the test end the recorder's life with reset() and later build a new
        // one in the same place, which is how it cancels and listens again.
        auto recorder = std::make_optional<EventRecorder>(host.library, channel);
        // The listen reaches the host on a later loop turn, so the sink is waited for. Sending
        // before that would return false.
        QTRY_VERIFY(channels.sink(channel));
        QVERIFY(channels.send(channel, QStringLiteral("first")));
        QTRY_COMPARE(recorder->events, QVariantList {QStringLiteral("first")});

        recorder.reset();
        QTRY_VERIFY(!channels.sink(channel));
        // With no listener send() reports false and drops the event; it is not kept for the next
        // listener.
        QVERIFY(!channels.send(channel, QStringLiteral("unheard")));

        recorder.emplace(host.library, channel);
        QTRY_VERIFY(channels.sink(channel));
        QVERIFY(channels.send(channel, QStringLiteral("second")));
        // The whole list is compared: "second" alone shows both that the new listener is served
        // and that "unheard" was not held back for it.
        QTRY_COMPARE(recorder->events, QVariantList {QStringLiteral("second")});
    }

    void methodTables_data()
    {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("arguments");
        QTest::addColumn<Expect>("expect");
        QTest::addColumn<QString>("message");

        const QString noMessage;
        // Every channel listed here has a method table, and each must answer an unknown method in
        // the same way instead of leaving the call open.
        for (const auto *channel : {"paxlume/clipboard", "paxlume/file_ingress",
                 "paxlume/share_panel", "paxlume/startup", "paxlume/tray", "paxlume/window",
                 "paxlume/desktop_updates", "paxlume/notifications"}) {
            QTest::addRow("%s unknown", channel)
                << QString::fromLatin1(channel) << QStringLiteral("noSuchMethod") << QVariant()
                << Expect::notImplemented << noMessage;
        }

        // A complete menu state. The faulty ones below are copies that differ from it in one
        // point, so a refusal can be traced to that point.
        QVariantMap menu {{"toolTip", "Paxlume"}, {"statusLabel", "Idle"}, {"summaryLabel", ""},
            {"canSendNow", true}, {"isPaused", false}, {"startAtLogin", false}};
        QVariantMap withoutKey = menu;
        withoutKey.remove("statusLabel");
        // The key is there but holds a number, so a check for presence alone would let it through.
        QVariantMap intForString = menu;
        intForString.insert("toolTip", qint64 {5});
        const QString missingState = QStringLiteral("Missing tray menu state");
        QTest::newRow("updateMenu null") << kTray << QStringLiteral("updateMenu") << QVariant()
                                         << Expect::badArguments << missingState;
        // The list holds a valid state, yet the arguments themselves must be the map.
        QTest::newRow("updateMenu list")
            << kTray << QStringLiteral("updateMenu") << QVariant(QVariantList {menu})
            << Expect::badArguments << missingState;
        QTest::newRow("updateMenu without key")
            << kTray << QStringLiteral("updateMenu") << QVariant(withoutKey) << Expect::badArguments
            << missingState;
        QTest::newRow("updateMenu int for string")
            << kTray << "updateMenu" << QVariant(intForString) << Expect::badArguments
            << missingState;

        QTest::newRow("updateMenu")
            << kTray << QStringLiteral("updateMenu") << QVariant(menu) << Expect::null << noMessage;
        QTest::newRow("initialize")
            << kTray << QStringLiteral("initialize") << QVariant() << Expect::null << noMessage;
        // Each row gets a new host, so this destroys a tray that was never initialized, and that
        // still succeeds.
        QTest::newRow("destroy") << kTray << QStringLiteral("destroy") << QVariant() << Expect::null
                                 << noMessage;
        QTest::newRow("hideMainWindow") << kWindow << QStringLiteral("hideMainWindow") << QVariant()
                                        << Expect::null << noMessage;
        QTest::newRow("showMainWindow") << kWindow << QStringLiteral("showMainWindow") << QVariant()
                                        << Expect::null << noMessage;

        // The native features' tables are in place.
        QTest::newRow("writeText") << QStringLiteral("paxlume/clipboard") << "writeText"
                                   << QVariant() << Expect::badArguments << "Missing text";
        // Likewise, stopping without an earlier start is a success and no error.
        QTest::newRow("stopMonitoring") << QStringLiteral("paxlume/clipboard") << "stopMonitoring"
                                        << QVariant() << Expect::null << noMessage;
        QTest::newRow("setEnabled") << QStringLiteral("paxlume/startup") << "setEnabled"
                                    << QVariant() << Expect::badArguments << "Missing enabled flag";
        // Messages are compared to the letter, and this one ends with a full stop while the other
        // argument errors do not.
        QTest::newRow("checkForUpdates")
            << QStringLiteral("paxlume/desktop_updates") << "checkForUpdates" << QVariant()
            << Expect::badArguments << "Missing desktop update feed URL.";
        QTest::newRow("cancelNotification")
            << QStringLiteral("paxlume/notifications") << "cancelNotification" << QVariant()
            << Expect::badArguments << "Missing notificationId";
    }

    void methodTables()
    {
        QFETCH(QString, channel);
        QFETCH(QString, method);
        QFETCH(QVariant, arguments);
        QFETCH(Expect, expect);
        QFETCH(QString, message);

        TestHost host;
        const auto outcome = observe(host.library.invokeMethod(channel, method, arguments));
        // The reply comes through the event loop; the outcome must be complete before it is read.
        QVERIFY(test::waitDone(outcome));
        switch (expect) {
        case Expect::null:
            QVERIFY2(outcome->succeeded(), qPrintable(outcome->failureText()));
            QVERIFY(outcome->value->isNull());
            break;
        case Expect::notImplemented:
            // The library sees an unknown method on an existing channel as the same exception that
            // a missing channel gives.
            QVERIFY(test::failureAs<MissingChannelException>(*outcome));
            break;
        case Expect::badArguments: {
            const auto error = test::failureAs<PlatformException>(*outcome);
            QVERIFY(error);
            QCOMPARE(error->code(), QStringLiteral("bad_args"));
            QCOMPARE(error->message(), message);
            QVERIFY(error->details().isNull());
            break;
        }
        }
    }

    void aCallAfterTheHostIsGoneFindsNoChannel()
    {
        auto host = std::make_unique<TestHost>();
        // The messenger is copied out first, because the host object that holds the original is
        // destroyed before the call.
        const Messenger library = host->library;
        host.reset();
        const auto outcome
            = observe(library.invokeMethod(kWindow, QStringLiteral("hideMainWindow")));
        QVERIFY(test::waitDone(outcome));
        // The call must still complete, with an error, so that library code awaiting a reply does
        // not wait forever.
        QVERIFY(test::failureAs<MissingChannelException>(*outcome));
    }

    // Every way of quitting asks the listening library for its ordered quit, once; the host
    // ends when the library asks it to, when the library takes too long, or at a second signal.
    // Without a listener the host ends at once.
    void quitRequestsGoToTheLibraryFirst_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("the library asks") << "terminateApp";
        QTest::newRow("past the deadline") << "deadline";
        QTest::newRow("a second signal") << "signal";
    }

    void quitRequestsGoToTheLibraryFirst()
    {
        QFETCH(QString, ending);
        host::HostDelegate::Options options;
        // One millisecond lets the deadline pass within the test. The hour keeps it out of the
        // other two rows, so there only the library's request or the signal can have ended the
        // host.
        options.quitDeadline
            = ending == u"deadline" ? std::chrono::milliseconds(1) : std::chrono::hours(1);
        TestHost host(TestHost::Root::atLaunch, options);
        QStringList reasons;
        const Subscription listener = host.library.eventStream(channel::kQuitRequests)
                                          .listen([&reasons](const QVariant &reason) {
                                              reasons.append(reason.toString());
                                          });
        // The request must not be made before the host knows of the listener: without a sink the
        // host would end at once and the library would never be asked.
        QTRY_VERIFY(host.delegate->channels().sink(channel::kQuitRequests));

        // The session manager's quit arrives as Qt's quit event.
        QEvent quit(QEvent::Quit);
        // sendEvent() delivers directly, so the host has handled the quit event when this returns;
        // the reason still travels to the listener through the loop.
        QCoreApplication::sendEvent(qApp, &quit);
        QTRY_COMPARE(reasons, QStringList {"session"});
        // A second request while the first is pending must not reach the library again. The short
        // wait after it gives a wrongly sent "shortcut" a chance to arrive.
        host.delegate->requestQuit(host::QuitReason::shortcut);
        QTest::qWait(1);
        QCOMPARE(reasons, QStringList {"session"});
        // The deadline row does nothing more, and its count is not checked for zero, since its
        // millisecond may already be over.
        if (ending == u"terminateApp") {
            QCOMPARE(host.terminations, 0);
            host.call(kWindow, QStringLiteral("terminateApp"));
        } else if (ending == u"signal") {
            QCOMPARE(host.terminations, 0);
            // A signal during a pending quit ends the host without waiting for the library,
            // whatever reason the first request had.
            host.delegate->requestQuit(host::QuitReason::signal);
        }
        QTRY_COMPARE(host.terminations, 1);

        // This host has no listener, so the count is compared directly, without waiting: the
        // termination has to happen inside requestQuit().
        TestHost alone;
        alone.delegate->requestQuit(host::QuitReason::signal);
        QCOMPARE(alone.terminations, 1);
    }

    // Last: it runs the application's event loop and ends it.
    void terminateAppRepliesThenQuitsThroughAboutToQuit()
    {
        TestHost host(TestHost::Root::atLaunch, {}, TestHost::Quit::forReal);
        host.call(kTray, QStringLiteral("initialize"));
        // The item must exist first, or finding it gone at the quit would prove nothing.
        QVERIFY(host.delegate->tray().statusItem());

        std::shared_ptr<test::Outcome<QVariant>> reply;
        bool replyBeforeQuit = false;
        bool trayGoneAtQuit = false;
        // The context object for the connection and the timer. It is declared after the variables
        // their lambdas capture and so is destroyed before them, which cuts the lambdas off while
        // the references are still valid.
        QObject scope;
        // Connected after the delegate's own handler, so it sees what that left behind.
        connect(qApp, &QCoreApplication::aboutToQuit, &scope, [&] {
            // The reply must already be there when the application is about to quit; had the host
            // quit first, the library's call would still be open here.
            replyBeforeQuit = reply && reply->succeeded() && reply->value->isNull();
            trayGoneAtQuit = !host.delegate->tray().statusItem();
        });
        // The call is made from inside exec(): a quit requested before the loop runs would have no
        // effect.
        QTimer::singleShot(0, &scope, [&] {
            reply = observe(host.library.invokeMethod(kWindow, QStringLiteral("terminateApp")));
        });
        // If the quit never comes, this ends the loop after five seconds with code 1, so the
        // comparison with 0 below fails and the test does not hang.
        QTimer bound;
        bound.setSingleShot(true);
        connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        bound.start(5000);

        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(replyBeforeQuit);
        QVERIFY(trayGoneAtQuit);
    }
};

QTEST_MAIN(TestHostDelegate)
#include "tst_host_delegate.moc"
