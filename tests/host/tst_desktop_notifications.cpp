// Desktop notifications against python3-dbusmock's notification daemon on a private session bus
// (the test runs under dbus-run-session): what the host posts, closes and reports back.

#include "host/desktop_notifications.h"
#include "host_test_support.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>

using namespace paxlume;
using namespace paxlume::test;

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kMock = QStringLiteral("org.freedesktop.DBus.Mock");
const QString kNotifications = channel::kNotifications;

// The parts of a recorded Notify call that the tests compare. `actions` alternates keys and
// labels, so two buttons make four entries.
struct NotifyCall {
    uint replacesId = 0;
    QString appIcon;
    QString summary;
    QString body;
    QStringList actions;
};

// Sends a control call to the mock and blocks until it is answered. An error reply aborts the run,
// since a test could not judge the host without a working mock.
QDBusMessage callMock(const QString &method, const QVariantList &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kMock, method);
    message.setArguments(arguments);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(message);
    if (reply.type() == QDBusMessage::ErrorMessage)
        qFatal("mock %s: %s", qPrintable(method), qPrintable(reply.errorMessage()));
    return reply;
}

// The calls of `method` the mock recorded, each as its argument list.
QList<QVariantList> recordedCalls(const QString &method)
{
    const QDBusMessage reply = callMock(QStringLiteral("GetMethodCalls"), {method});
    // Qt has no ready-made type for this array of structures, so it arrives undecoded and is taken
    // apart by hand.
    const auto array = reply.arguments().first().value<QDBusArgument>();
    QList<QVariantList> calls;
    array.beginArray();
    while (!array.atEnd()) {
        quint64 timestamp = 0;
        QVariantList arguments;
        array.beginStructure();
        // The order of extraction has to follow the structure: first the time, then the argument
        // list. The time is read only to get past it.
        array >> timestamp >> arguments;
        array.endStructure();
        calls.append(arguments);
    }
    array.endArray();
    return calls;
}

QList<NotifyCall> notifyCalls()
{
    QList<NotifyCall> calls;
    for (const QVariantList &arguments : recordedCalls(QStringLiteral("Notify"))) {
        // Position 0, the application name, is skipped, as is all that follows the actions at
        // position 5. The cast accepts the list whether Qt has already decoded it or not.
        calls.append(
            {arguments.at(1).toUInt(), arguments.at(2).toString(), arguments.at(3).toString(),
                arguments.at(4).toString(), qdbus_cast<QStringList>(arguments.at(5))});
    }
    return calls;
}

// The ids come in the order of the calls and reach back to the last `ClearCalls`, which `init()`
// makes before each test and each data row.
QList<uint> closedIds()
{
    QList<uint> ids;
    for (const QVariantList &arguments : recordedCalls(QStringLiteral("CloseNotification")))
        ids.append(arguments.at(0).toUInt());
    return ids;
}

// Makes the mock send the signal a real daemon sends when a button is pressed. The signature "us"
// announces an unsigned id and a string; the two values are wrapped as one array argument next to
// the three strings.
void emitActionInvoked(uint id, const QString &action)
{
    callMock(QStringLiteral("EmitSignal"),
        {kService, QStringLiteral("ActionInvoked"), QStringLiteral("us"),
            QVariant::fromValue(QVariantList {QVariant::fromValue(id), action})});
}

// Both the id and the reason go out as unsigned, as the signature "uu" declares, which is why the
// literal carries its suffix.
void emitNotificationClosed(uint id)
{
    callMock(QStringLiteral("EmitSignal"),
        {kService, QStringLiteral("NotificationClosed"), QStringLiteral("uu"),
            QVariant::fromValue(QVariantList {QVariant::fromValue(id), QVariant::fromValue(2u)})});
}

// The host's notification side on its own channels, with a recording opener.
struct NotificationHost {
    // The handlers are in the registry by the time `create()` runs, so a test can call any method
    // as soon as the object is built.
    NotificationHost()
    {
        notifications.addMethods(registry.methods(kNotifications));
        registry.create();
    }

    QVariant call(const QString &method, const QVariantMap &arguments = {})
    {
        return awaitResult(link.library().invokeMethod(kNotifications, method, arguments));
    }
    // The server's id of a posted notification, once the host knows it.
    uint serverId(const QString &identifier)
    {
        // The daemon's reply to Notify comes later than the answer to the library's call, so this
        // runs the event loop until the id is known. Aborting on a timeout lets callers use the
        // result unchecked.
        if (!QTest::qWaitFor([&] { return notifications.serverId(identifier).has_value(); }))
            qFatal("no server id for %s", qPrintable(identifier));
        return *notifications.serverId(identifier);
    }

    // Member order matters: the registry is built on the link, and the callbacks given to
    // `notifications` use the registry and `opened`. Being last, `notifications` is destroyed
    // first, while both still exist.
    ChannelLink link;
    host::ChannelRegistry registry {link.host()};
    QStringList opened;
    // The callbacks capture `this`, so the struct must stay where it was built. The sink is looked
    // up each time it is asked for rather than once at construction.
    host::DesktopNotifications notifications {QDBusConnection::sessionBus(),
        {[this] { return registry.sink(channel::kNotificationActions); },
            [this](const QString &path) { opened.append(path); }}};
};

// The transfer id also serves as the identifier under which the host tracks the notification, so
// "t1" can be passed to `serverId()` as it is.
QVariantMap transferArguments(const QString &transferId, const QString &sourceLabel = "Pixel")
{
    return {{QStringLiteral("transferId"), transferId},
        {QStringLiteral("fileName"), QStringLiteral("photo.jpg")},
        {QStringLiteral("sourceLabel"), sourceLabel}};
}

// The platform is left out here; rows that need one insert it. The host tracks these under a
// prefix, so session "s1" is found as "pairing_s1".
QVariantMap pairingArguments(const QString &sessionId)
{
    return {{QStringLiteral("sessionId"), sessionId},
        {QStringLiteral("requesterName"), QStringLiteral("Ada's phone")}};
}

// The shape of an event on the actions channel: the action's name and a map holding the one id it
// concerns.
QVariantMap actionEvent(const QString &action, const QString &key, const QString &value)
{
    return {
        {QStringLiteral("action"), action}, {QStringLiteral("params"), QVariantMap {{key, value}}}};
}

} // namespace

class TestDesktopNotifications : public QObject {
    Q_OBJECT

private:
    void startMock()
    {
        _mock.setProgram(QStringLiteral("/usr/bin/python3"));
        // The template supplies a ready-made notification daemon, and the parameters after `-p`
        // set its capabilities. Buttons and escaped bodies in the tests depend on "actions" and
        // "body-markup" being among them.
        _mock.setArguments(
            {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"),
                QStringLiteral("-t"), QStringLiteral("notification_daemon"), QStringLiteral("-p"),
                QStringLiteral(R"({"capabilities": "actions body body-markup"})")});
        _mock.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Nothing here reads the mock's standard output, so it is discarded rather than collected
        // in memory.
        _mock.setStandardOutputFile(QProcess::nullDevice());
        _mock.start();
        QVERIFY(_mock.waitForStarted());
        // A started process is not yet a reachable service: Python still has to load and claim the
        // name. Calls made before that would fail.
        QTRY_VERIFY_WITH_TIMEOUT(
            QDBusConnection::sessionBus().interface()->isServiceRegistered(kService), 20'000);
    }
    void stopMock()
    {
        _mock.terminate();
        QVERIFY(_mock.waitForFinished(10'000));
        // Waits until the bus has dropped the name as well. Otherwise a `startMock()` right
        // afterwards could take the old registration for the new daemon's.
        QTRY_VERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(kService));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A failure in this function keeps the test functions from running, so a missing bus is
        // reported once, with its reason.
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "runs under dbus-run-session");
        startMock();
    }
    // Runs before each test and each data row, so the recorded calls start from none and the sizes
    // compared below are exact.
    void init() { callMock(QStringLiteral("ClearCalls")); }
    void cleanupTestCase()
    {
        // The last test stops the daemon itself, so there may be nothing left to stop.
        if (_mock.state() != QProcess::NotRunning)
            stopMock();
    }

    void postsEachKind_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariantMap>("arguments");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("actions");
        // Keys and labels alternate, as in the Notify call itself.
        const QStringList transferActions {
            "ACCEPT_TRANSFER_ACTION", "Accept", "REJECT_TRANSFER_ACTION", "Reject"};
        const QStringList pairingActions {
            "ACCEPT_PAIRING_ACTION", "Accept", "REJECT_PAIRING_ACTION", "Decline"};
        QTest::newRow("incoming file")
            << "showTransferNotification" << transferArguments("t1") << "Incoming File"
            << "Pixel wants to send photo.jpg" << transferActions;
        // The mock announces "body-markup", so a name holding tags has to be escaped or the daemon
        // would render it.
        QTest::newRow("markup in names is escaped")
            << "showTransferNotification" << transferArguments("t2", "<b>x</b>&") << "Incoming File"
            << "&lt;b&gt;x&lt;/b&gt;&amp; wants to send photo.jpg" << transferActions;
        QVariantMap withPlatform = pairingArguments("s1");
        withPlatform.insert("requesterPlatform", "Linux");
        QTest::newRow("pairing with platform")
            << "showPairingRequestNotification" << withPlatform << "Pairing Request"
            << "Ada's phone (Linux) is trying to pair with you" << pairingActions;
        // An empty platform must read like a missing one, with no empty brackets after the name.
        QVariantMap emptyPlatform = pairingArguments("s2");
        emptyPlatform.insert("requesterPlatform", "");
        QTest::newRow("pairing with empty platform")
            << "showPairingRequestNotification" << emptyPlatform << "Pairing Request"
            << "Ada's phone is trying to pair with you" << pairingActions;
        // By the notification specification "default" is the click on the notification itself, so
        // the click and the button both lead to the file.
        QTest::newRow("complete with saved path")
            << "showSuccessNotification"
            << QVariantMap {{"fileName", "a.txt"}, {"savedPath", "/tmp/a.txt"},
                   {"mimeType", "text/plain"}}
            << "Transfer Complete"
            << "Successfully received a.txt"
            << QStringList {"default", "Open File", "OPEN_TRANSFER_FILE_ACTION", "Open File"};
        // Without a saved path there is nothing to open, so no actions are offered.
        QTest::newRow("complete without saved path")
            << "showSuccessNotification" << QVariantMap {{"fileName", "a.txt"}}
            << "Transfer Complete"
            << "Successfully received a.txt" << QStringList();
    }
    void postsEachKind()
    {
        QFETCH(QString, method);
        QFETCH(QVariantMap, arguments);
        QFETCH(QString, summary);
        QFETCH(QString, body);
        QFETCH(QStringList, actions);
        NotificationHost host;
        QCOMPARE(host.call(method, arguments), QVariant());
        // The library gets its answer without waiting for the daemon, so the Notify call may be
        // recorded a little later.
        QTRY_COMPARE(notifyCalls().size(), 1);
        const NotifyCall posted = notifyCalls().first();
        // Zero asks the daemon for a new notification instead of replacing one.
        QCOMPARE(posted.replacesId, 0u);
        QCOMPARE(posted.appIcon, QStringLiteral("com.torvell.paxlume"));
        QCOMPARE(posted.summary, summary);
        QCOMPARE(posted.body, body);
        QCOMPARE(posted.actions, actions);
    }

    void withoutTheActionsCapabilityThereAreNoButtons()
    {
        // Redefines the mock's method so that it offers neither actions nor markup. The empty
        // string is its input signature, "as" the string list it returns.
        callMock(QStringLiteral("AddMethod"),
            {kService, QStringLiteral("GetCapabilities"), QString(), QStringLiteral("as"),
                QStringLiteral("ret = ['body']")});
        NotificationHost host;
        host.call(QStringLiteral("showTransferNotification"), transferArguments("t1", "<i>"));
        // Restored before the checks, because a failing check leaves the function at once and
        // later tests would then run without actions.
        callMock(QStringLiteral("AddMethod"),
            {kService, QStringLiteral("GetCapabilities"), QString(), QStringLiteral("as"),
                QStringLiteral("ret = ['actions', 'body', 'body-markup']")});
        QTRY_COMPARE(notifyCalls().size(), 1);
        QCOMPARE(notifyCalls().first().actions, QStringList());
        // Without markup support the daemon shows the body literally, so escaping "<i>" would put
        // "&lt;i&gt;" on the screen.
        QCOMPARE(notifyCalls().first().body, QStringLiteral("<i> wants to send photo.jpg"));
    }

    void missingArgumentsPostNothing_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariantMap>("arguments");
        QTest::addColumn<QString>("message");
        QVariantMap noSource = transferArguments("t1");
        noSource.remove("sourceLabel");
        QTest::newRow("transfer without sourceLabel")
            << "showTransferNotification" << noSource << "Missing arguments";
        // A value of the wrong type is treated like a missing one.
        QTest::newRow("pairing with a number as name")
            << "showPairingRequestNotification"
            << QVariantMap {{"sessionId", "s"}, {"requesterName", 3}}
            << "Missing pairing arguments";
        QTest::newRow("success without fileName")
            << "showSuccessNotification" << QVariantMap() << "Missing fileName";
        QTest::newRow("cancel without id")
            << "cancelNotification" << QVariantMap() << "Missing notificationId";
        QTest::newRow("cancel pairing without session")
            << "cancelPairingRequestNotification" << QVariantMap() << "Missing sessionId";
    }
    void missingArgumentsPostNothing()
    {
        QFETCH(QString, method);
        QFETCH(QVariantMap, arguments);
        QFETCH(QString, message);
        NotificationHost host;
        const auto outcome
            = observe(host.link.library().invokeMethod(kNotifications, method, arguments));
        QVERIFY(waitDone(outcome));
        const auto error = failureAs<PlatformException>(*outcome);
        QVERIFY(error);
        QCOMPARE(error->code(), QStringLiteral("bad_args"));
        QCOMPARE(error->message(), message);
        QCOMPARE(error->details(), QVariant());
        // A refused call must leave no entry behind, since no daemon reply or closing signal would
        // ever clear it.
        QCOMPARE(host.notifications.trackedCount(), 0);
    }

    void answersReachTheLibrary_data()
    {
        QTest::addColumn<QString>("kind"); // "transfer" or "pairing"
        QTest::addColumn<QString>("actionKey");
        QTest::addColumn<QVariantList>("expected");
        QTest::newRow("accept transfer")
            << "transfer"
            << "ACCEPT_TRANSFER_ACTION"
            << QVariantList {actionEvent("ACCEPT_TRANSFER", "transferId", "batch:7")};
        QTest::newRow("reject transfer")
            << "transfer"
            << "REJECT_TRANSFER_ACTION"
            << QVariantList {actionEvent("REJECT_TRANSFER", "transferId", "batch:7")};
        QTest::newRow("accept pairing")
            << "pairing"
            << "ACCEPT_PAIRING_ACTION"
            << QVariantList {actionEvent("ACCEPT_PAIRING", "sessionId", "s9")};
        QTest::newRow("decline pairing")
            << "pairing"
            << "REJECT_PAIRING_ACTION"
            << QVariantList {actionEvent("REJECT_PAIRING", "sessionId", "s9")};
        // Neither of these two rows may produce an event: a transfer offers no click action, and a
        // pairing key does not fit a transfer.
        QTest::newRow("click on a transfer") << "transfer"
                                             << "default" << QVariantList();
        QTest::newRow("pairing action on a transfer") << "transfer"
                                                      << "ACCEPT_PAIRING_ACTION" << QVariantList();
    }
    void answersReachTheLibrary()
    {
        QFETCH(QString, kind);
        QFETCH(QString, actionKey);
        QFETCH(QVariantList, expected);
        NotificationHost host;
        // Listens before any signal is sent; the recorder has to be in place when the answer
        // comes.
        EventRecorder events(host.link.library(), channel::kNotificationActions);
        QString identifier = QStringLiteral("batch:7");
        if (kind == u"transfer") {
            host.call(QStringLiteral("showTransferNotification"), transferArguments(identifier));
        } else {
            host.call(QStringLiteral("showPairingRequestNotification"), pairingArguments("s9"));
            identifier = QStringLiteral("pairing_s9");
        }
        const uint id = host.serverId(identifier);
        emitActionInvoked(id, actionKey);
        // Ids this host never posted are ignored; the dismissal afterwards sends nothing.
        emitActionInvoked(id + 1000, QStringLiteral("ACCEPT_TRANSFER_ACTION"));
        // Signals from one sender arrive in order. Once this closing has emptied the table, the
        // two actions before it have been handled too, which is what makes an empty `expected`
        // meaningful.
        emitNotificationClosed(id);
        QTRY_COMPARE(host.notifications.trackedCount(), 0);
        // Channel events arrive on a later loop turn than the D-Bus signals that caused them.
        QTRY_COMPARE(events.events, expected);
        QVERIFY(host.opened.isEmpty());
    }

    void aCompletedTransferOpensItsFile()
    {
        // A fresh daemon numbers from 1: the identifiers of these two are random.
        stopMock();
        // With the numbering restarted, a.txt gets id 1 and b.txt id 2, so the signals below can
        // name them without asking `serverId()`.
        startMock();
        NotificationHost host;
        EventRecorder events(host.link.library(), channel::kNotificationActions);
        host.call(QStringLiteral("showSuccessNotification"),
            {{"fileName", "a.txt"}, {"savedPath", "/tmp/a.txt"}});
        host.call(QStringLiteral("showSuccessNotification"), {{"fileName", "b.txt"}});
        QTRY_COMPARE(notifyCalls().size(), 2);
        QTRY_COMPARE(host.notifications.trackedCount(), 2);
        emitActionInvoked(1, QStringLiteral("default"));
        emitActionInvoked(1, QStringLiteral("OPEN_TRANSFER_FILE_ACTION"));
        // The second notification was posted without a path, so this click must open nothing:
        // three actions, but only two entries in `opened`.
        emitActionInvoked(2, QStringLiteral("default"));
        QTRY_COMPARE(host.opened.size(), 2);
        emitNotificationClosed(1);
        emitNotificationClosed(2);
        QTRY_COMPARE(host.notifications.trackedCount(), 0);
        // Compared again after both closings were handled, so a late third opening would show
        // here.
        QCOMPARE(host.opened, QStringList({"/tmp/a.txt", "/tmp/a.txt"}));
        QVERIFY(events.events.isEmpty());
    }

    void cancelsCloseWhatWasPosted()
    {
        NotificationHost host;
        host.call(QStringLiteral("showPairingRequestNotification"), pairingArguments("s1"));
        // Waits for the id, so this is the simple case in which the host can close the
        // notification right away.
        const uint id = host.serverId(QStringLiteral("pairing_s1"));
        host.call(QStringLiteral("cancelPairingRequestNotification"), {{"sessionId", "s1"}});
        QTRY_COMPARE(closedIds(), QList<uint> {id});
        QCOMPARE(host.notifications.trackedCount(), 0);
        // Unknown identifiers: nothing to close.
        host.call(QStringLiteral("cancelNotification"), {{"notificationId", "pairing_s1"}});
        QCOMPARE(host.call(QStringLiteral("isPermissionGranted")), QVariant(true));
        // Still one: cancelling the same identifier a second time sent no further
        // CloseNotification.
        QCOMPARE(closedIds().size(), 1);
    }

    void aCancelBeforeTheServerAnswersIsSentOnceTheIdIsKnown()
    {
        NotificationHost host;
        // Both calls go out without running the event loop in between, so the cancel can reach the
        // host while the id is still unknown.
        const auto shown = observe(host.link.library().invokeMethod(
            kNotifications, QStringLiteral("showTransferNotification"), transferArguments("t1")));
        const auto cancelled = observe(host.link.library().invokeMethod(kNotifications,
            QStringLiteral("cancelNotification"), QVariantMap {{"notificationId", "t1"}}));
        QVERIFY(waitDone(shown));
        QVERIFY(waitDone(cancelled));
        QVERIFY(shown->succeeded() && cancelled->succeeded());
        QTRY_COMPARE(host.notifications.trackedCount(), 0);
        // Either never posted, or closed under the id the server gave.
        QTRY_COMPARE(closedIds().size(), notifyCalls().size());
    }

    void aRepeatedIdentifierReplaces()
    {
        NotificationHost host;
        host.call(QStringLiteral("showTransferNotification"), transferArguments("t1"));
        // The id has to be known before the second call, or the host would have nothing to pass as
        // the one to replace.
        const uint id = host.serverId(QStringLiteral("t1"));
        host.call(QStringLiteral("showTransferNotification"), transferArguments("t1", "Tab"));
        QTRY_COMPARE(notifyCalls().size(), 2);
        QCOMPARE(notifyCalls().at(1).replacesId, id);
        QCOMPARE(host.serverId(QStringLiteral("t1")), id);
        QCOMPARE(host.notifications.trackedCount(), 1);
    }

    void theTableKeepsTheNewest()
    {
        NotificationHost host;
        // The loop includes its upper bound and so posts one more than the table holds, from t0 up
        // to t followed by `kMaxTracked`. The oldest entry, t0, has to give way.
        for (int i = 0; i <= host::DesktopNotifications::kMaxTracked; ++i)
            host.call(QStringLiteral("showTransferNotification"),
                transferArguments(QStringLiteral("t%1").arg(i)));
        QCOMPARE(host.notifications.trackedCount(), host::DesktopNotifications::kMaxTracked);
        QVERIFY(!host.notifications.serverId(QStringLiteral("t0")));
        // This is a check as well: `serverId()` aborts the run if the newest entry is not tracked.
        host.serverId(QStringLiteral("t%1").arg(host::DesktopNotifications::kMaxTracked));
    }

    // Has to stay the last test. It leaves the daemon stopped, and `init()` would abort the run
    // before any test that came after it.
    void permissionFollowsTheService()
    {
        NotificationHost host;
        QCOMPARE(host.call(QStringLiteral("requestPermission")), QVariant(true));
        stopMock();
        QCOMPARE(host.call(QStringLiteral("requestPermission")), QVariant(false));
        QCOMPARE(host.call(QStringLiteral("isPermissionGranted")), QVariant(false));
    }

private:
    QProcess _mock;
};

QTEST_MAIN(TestDesktopNotifications)
#include "tst_desktop_notifications.moc"
