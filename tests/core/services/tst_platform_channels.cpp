/*
 * Drives the clipboard, notification, file ingress and network bridges against an in-process fake
 * host, and checks the messages they send and how they take answers, errors and events. Most tests
 * follow one path: set up answers or events on the host, start a bridge call under observe(), run
 * the posted work, then look at the observed result or the recorded calls. Results and event
 * effects are read after runPostedWork(). The operation table and Bridges::run() share method
 * names as strings, so one test body can cover all bridges.
 */
#include "channels/channel_errors.h"
#include "core/async/later.h"
#include "core/services/platform_channels.h"
#include "support/async_test_support.h"
#include "support/fake_host.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QTest>

#include <cmath>
#include <limits>

using namespace paxlume;
using paxlume::test::FakeHost;
using paxlume::test::observe;

namespace {

const QString kClipboard = QStringLiteral("paxlume/clipboard");
const QString kNotifications = QStringLiteral("paxlume/notifications");
const QString kFileIngress = QStringLiteral("paxlume/file_ingress");
// An event channel, unlike the three method channels above: tests open it with provideEvents() and
// push download progress through it.
const QString kReceiveEvents = QStringLiteral("paxlume/file_ingress_receive_events");

// Keys end up sorted, so the order of entries in a call doesn't matter when maps are compared. If
// a key is given twice, the later value replaces the earlier one.
QVariantMap vmap(std::initializer_list<std::pair<QString, QVariant>> entries)
{
    QVariantMap map;
    for (const auto &[key, value] : entries)
        map.insert(key, value);
    return map;
}

// The discard() overloads drop the result so that Bridges::run() can return one task type for
// every operation. An exception from the inner task still comes out of co_await, so failures reach
// the observer. The task is taken by value and so lives in the coroutine's own frame while it is
// awaited.
QCoro::Task<void> discard(QCoro::Task<QList<NativeShareManifest>> task)
{
    co_await task;
}
QCoro::Task<void> discard(QCoro::Task<QList<NativeShareDispatchManifest>> task)
{
    co_await task;
}
QCoro::Task<void> discard(QCoro::Task<bool> task)
{
    co_await task;
}
QCoro::Task<void> discard(QCoro::Task<std::optional<QString>> task)
{
    co_await task;
}
QCoro::Task<void> discard(QCoro::Task<std::optional<NativeReceiveDownloadResult>> task)
{
    co_await task;
}

// Only the request id varies. The other values are repeated in the downloadDirectTransfer row of
// messagesCarryTheirKeys_data() and must change together with it. No expected fingerprint is set,
// and that row therefore expects a null one in the message.
NativeDownloadRequest downloadRequest(const QString &requestId)
{
    NativeDownloadRequest request;
    request.requestId = requestId;
    request.scheme = QStringLiteral("http");
    request.host = QStringLiteral("192.168.1.20");
    request.port = 49900;
    request.path = QStringLiteral("/native-transfer/t1");
    request.destinationPath = QStringLiteral("/tmp/in/t1.part");
    request.headers = {{QStringLiteral("x-paxlume-device-id"), QStringLiteral("dev-1")},
        {QStringLiteral("x-paxlume-transfer-token"), QStringLiteral("tok")}};
    return request;
}

// Stands in for the toolkit clipboard. Writes are kept in order, and reads give back whatever the
// test put in content, which is nullopt until it is set.
class RecordingClipboard final : public ClipboardFallback {
public:
    void writeText(const QString &text) override { written.append(text); }
    std::optional<QString> readText() override { return content; }
    QStringList written;
    std::optional<QString> content;
};

// All bridges over one fake host, and every operation by name for the tables.
struct Bridges {
    // Declared first because the bridges below are built from host.library(). Members are
    // initialised in declaration order and destroyed in reverse, so the host also outlives the
    // bridges.
    FakeHost host;
    // Shared with the clipboard bridge, so a test can fill content before a read and inspect
    // written after a write.
    std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
    ClipboardPlatformBridge clipboardBridge {host.library(), clipboard};
    NotificationBridge notifications {host.library()};
    FileIngressPlatformBridge fileIngress {host.library()};
    NetworkPlatformBridge network {host.library()};

    // Starts one operation with fixed arguments. The name is also the method name the host sees,
    // since the tests pass the same string to answerValue() and answerError(). The fixed arguments
    // reappear as expected maps in messagesCarryTheirKeys_data(), so a change here needs the same
    // change there.
    QCoro::Task<void> run(const QString &operation)
    {
        if (operation == QLatin1String("startMonitoring"))
            return clipboardBridge.startMonitoring();
        if (operation == QLatin1String("stopMonitoring"))
            return clipboardBridge.stopMonitoring();
        if (operation == QLatin1String("writeText"))
            return clipboardBridge.writeText(QStringLiteral("hello"), true);
        if (operation == QLatin1String("readText"))
            return discard(clipboardBridge.readText());
        // The third argument is the transfer id: "batch:b1" is expected under the key transferId,
        // while the file name and source label come first.
        if (operation == QLatin1String("showTransferNotification"))
            return notifications.showTransferNotification(
                QStringLiteral("a.txt"), QStringLiteral("Phone"), QStringLiteral("batch:b1"));
        if (operation == QLatin1String("showPairingRequestNotification"))
            return notifications.showPairingRequestNotification(
                QStringLiteral("Phone"), QStringLiteral("Android"), QStringLiteral("s1"));
        if (operation == QLatin1String("showSuccessNotification"))
            return notifications.showSuccessNotification(
                QStringLiteral("a.txt"), QStringLiteral("/d/a.txt"));
        if (operation == QLatin1String("cancelNotification"))
            return notifications.cancelNotification(QStringLiteral("t1"));
        if (operation == QLatin1String("cancelPairingRequestNotification"))
            return notifications.cancelPairingRequestNotification(QStringLiteral("s1"));
        if (operation == QLatin1String("requestPermission"))
            return discard(notifications.requestPermission());
        if (operation == QLatin1String("consumePendingShares"))
            return discard(fileIngress.consumePendingShares());
        if (operation == QLatin1String("consumePendingShareDispatches"))
            return discard(fileIngress.consumePendingShareDispatches());
        // The MIME type comes before the path here, whereas showSuccessNotification() above ends
        // with the path. Both arguments are strings, so the compiler would not notice a swap; the
        // message test does.
        if (operation == QLatin1String("openSavedFile"))
            return fileIngress.openSavedFile(
                QStringLiteral("text/plain"), QStringLiteral("/d/a.txt"));
        if (operation == QLatin1String("revealSavedFile"))
            return fileIngress.revealSavedFile(QStringLiteral("/d/a.txt"));
        if (operation == QLatin1String("unregisterDirectTransfer"))
            return fileIngress.unregisterDirectTransfer(QStringLiteral("t1"));
        // The empty second argument means no progress callback, so the table tests also cover
        // downloads that nobody watches.
        if (operation == QLatin1String("downloadDirectTransfer"))
            return discard(
                fileIngress.downloadDirectTransfer(downloadRequest(QStringLiteral("r1")), {}));
        if (operation == QLatin1String("cancelDirectTransferDownload"))
            return fileIngress.cancelDirectTransferDownload(QStringLiteral("r1"));
        // A name in a table without a branch above aborts the whole test program rather than
        // failing one row.
        qFatal("unknown operation");
    }
};

// One bridge operation as the table tests need it. The strings are literals, turned into QString
// when the rows are built.
struct OperationRow {
    const char *operation;
    const char *channel;
    // True if the operation must finish normally when the host has no such channel or method;
    // false if it must fail with MissingChannelException. Errors the host reports itself are not
    // covered by this and reach the caller in both cases.
    bool toleratesMissingChannel;
};

// Clipboard operations all tolerate a missing channel and notification operations all refuse it.
// In file ingress downloadDirectTransfer is the one exception that refuses. A new operation needs
// a row here, a branch in Bridges::run() and a row in messagesCarryTheirKeys_data().
const OperationRow kOperations[] = {
    {"startMonitoring", "paxlume/clipboard", true},
    {"stopMonitoring", "paxlume/clipboard", true},
    {"writeText", "paxlume/clipboard", true},
    {"readText", "paxlume/clipboard", true},
    {"showTransferNotification", "paxlume/notifications", false},
    {"showPairingRequestNotification", "paxlume/notifications", false},
    {"showSuccessNotification", "paxlume/notifications", false},
    {"cancelNotification", "paxlume/notifications", false},
    {"cancelPairingRequestNotification", "paxlume/notifications", false},
    {"requestPermission", "paxlume/notifications", false},
    {"consumePendingShares", "paxlume/file_ingress", true},
    {"consumePendingShareDispatches", "paxlume/file_ingress", true},
    {"openSavedFile", "paxlume/file_ingress", true},
    {"revealSavedFile", "paxlume/file_ingress", true},
    {"unregisterDirectTransfer", "paxlume/file_ingress", true},
    {"downloadDirectTransfer", "paxlume/file_ingress", false},
    {"cancelDirectTransferDownload", "paxlume/file_ingress", true},
};

// The test environment turns paxlume debug output off; the network line is part of the contract.
QLoggingCategory::CategoryFilter previousCategoryFilter = nullptr;
// Wraps the filter that was active before, so other categories keep their settings.
void enableBridgeDebugLines(QLoggingCategory *category)
{
    // Still null during installation: installFilter() runs the new filter over the registered
    // categories before it returns the old one. The earlier filter goes first because it may
    // switch debug output off, which would undo the line below if the order were reversed.
    if (previousCategoryFilter)
        previousCategoryFilter(category);
    if (qstrcmp(category->categoryName(), "paxlume.shell.channels") == 0)
        category->setEnabled(QtDebugMsg, true);
}

// Turns manifests into compact JSON so that one string comparison covers every field, explicit
// nulls, key order and the order of the list.
QString manifestsText(const QList<NativeShareManifest> &manifests)
{
    // Starting from an explicit array makes an empty list come out as "[]", which the "null
    // answer" and "empty list" rows expect.
    Json array = Json::array();
    for (const auto &manifest : manifests)
        array.push_back(manifest.toJson());
    return QString::fromUtf8(jsonToCompactText(array));
}

} // namespace

// Qt Test calls the private slots by name. A slot ending in _data fills the table for the slot of
// the same name, which then runs once for each row.
class TestPlatformChannels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs after each test function and each data row, when the test's own locals are already
    // destroyed. Work still posted at that point is run here and not in the middle of the next
    // test.
    void cleanup() { runPostedWork(); }

    // -- Missing channels and platform errors ---------------------------------------------------

    void missingChannelRule_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("tolerated");
        QTest::addColumn<bool>("registered");
        // Two rows for each operation, 34 from the 17 entries: once with no channel at all, and
        // once with the channel present but no answer set for the method.
        for (const auto &row : kOperations) {
            QTest::addRow("%s, no channel", row.operation)
                << QString::fromLatin1(row.operation) << row.toleratesMissingChannel << false;
            QTest::addRow("%s, not implemented", row.operation)
                << QString::fromLatin1(row.operation) << row.toleratesMissingChannel << true;
        }
    }

    void missingChannelRule()
    {
        QFETCH(QString, operation);
        QFETCH(bool, tolerated);
        QFETCH(bool, registered);
        Bridges bridges;
        // Registers the channels without giving them any method answers. The bridges must treat a
        // method the host doesn't implement just like a missing channel, so both kinds of row
        // share the checks below.
        if (registered) {
            for (const auto &channel : {kClipboard, kNotifications, kFileIngress})
                bridges.host.registerChannel(channel);
        }
        // observe() starts the task and keeps its outcome, so a failure is stored in the result
        // and can be examined after the posted work has run.
        auto result = observe(bridges.run(operation));
        runPostedWork();
        // Checked first so that an operation that never finishes is reported as such and not as a
        // wrong outcome.
        QVERIFY(result->done);
        if (tolerated) {
            QVERIFY2(result->succeeded(), qPrintable(result->failureText()));
        } else {
            QVERIFY_THROWS_EXCEPTION(MissingChannelException, result->rethrow());
        }
    }

    void platformErrorsReachTheCallerUnchanged_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("channel");
        for (const auto &row : kOperations)
            QTest::addRow("%s", row.operation)
                << QString::fromLatin1(row.operation) << QString::fromLatin1(row.channel);
    }

    // Runs for tolerant operations too: startMonitoring may ignore a missing channel, but an error
    // sent by the host must still reach its caller with code, message and details intact.
    void platformErrorsReachTheCallerUnchanged()
    {
        QFETCH(QString, operation);
        QFETCH(QString, channel);
        Bridges bridges;
        const QVariant details = vmap({{QStringLiteral("reason"), QStringLiteral("denied")}});
        // Answering this method also makes the channel known to the host, so the failure seen
        // below is the host's own error and not a missing channel.
        bridges.host.answerError(channel, operation, QStringLiteral("feature_failed"),
            QStringLiteral("It failed."), details);
        auto result = observe(bridges.run(operation));
        runPostedWork();
        // The result converts to false if the operation succeeded or failed with another exception
        // type, so it must be checked before it is dereferenced.
        const auto error = test::failureAs<PlatformException>(*result);
        QVERIFY(error);
        QCOMPARE(error->code(), QStringLiteral("feature_failed"));
        QCOMPARE(error->message(), QStringLiteral("It failed."));
        QCOMPARE(error->details(), details);
        QVERIFY(bridges.clipboard->written.isEmpty()); // no fallback on a host error
    }

    // -- Messages -------------------------------------------------------------------------------

    void messagesCarryTheirKeys_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QVariant>("arguments");
        // An invalid QVariant stands for a call sent with no arguments, which differs from an
        // empty map.
        const QVariant none;
        QTest::newRow("startMonitoring") << "startMonitoring" << kClipboard << none;
        QTest::newRow("stopMonitoring") << "stopMonitoring" << kClipboard << none;
        // The true passed by Bridges::run() has to arrive as isSensitive, next to the text.
        QTest::newRow("writeText")
            << "writeText" << kClipboard
            << QVariant(vmap({{"text", QStringLiteral("hello")}, {"isSensitive", true}}));
        QTest::newRow("readText") << "readText" << kClipboard << none;
        QTest::newRow("showTransferNotification")
            << "showTransferNotification" << kNotifications
            << QVariant(vmap({{"transferId", QStringLiteral("batch:b1")},
                   {"fileName", QStringLiteral("a.txt")},
                   {"sourceLabel", QStringLiteral("Phone")}}));
        QTest::newRow("showPairingRequestNotification")
            << "showPairingRequestNotification" << kNotifications
            << QVariant(vmap(
                   {{"sessionId", QStringLiteral("s1")}, {"requesterName", QStringLiteral("Phone")},
                       {"requesterPlatform", QStringLiteral("Android")}}));
        // No MIME type is passed, yet the key must be present with a null value. Leaving it out
        // would make the maps differ in size and fail the comparison.
        QTest::newRow("showSuccessNotification")
            << "showSuccessNotification" << kNotifications
            << QVariant(vmap({{"fileName", QStringLiteral("a.txt")},
                   {"savedPath", QStringLiteral("/d/a.txt")}, {"mimeType", QVariant()}}));
        QTest::newRow("cancelNotification")
            << "cancelNotification" << kNotifications
            << QVariant(vmap({{"notificationId", QStringLiteral("t1")}}));
        QTest::newRow("cancelPairingRequestNotification")
            << "cancelPairingRequestNotification" << kNotifications
            << QVariant(vmap({{"sessionId", QStringLiteral("s1")}}));
        QTest::newRow("requestPermission") << "requestPermission" << kNotifications << none;
        QTest::newRow("consumePendingShares") << "consumePendingShares" << kFileIngress << none;
        QTest::newRow("consumePendingShareDispatches")
            << "consumePendingShareDispatches" << kFileIngress << none;
        QTest::newRow("openSavedFile") << "openSavedFile" << kFileIngress
                                       << QVariant(vmap({{"savedPath", QStringLiteral("/d/a.txt")},
                                              {"mimeType", QStringLiteral("text/plain")}}));
        QTest::newRow("revealSavedFile")
            << "revealSavedFile" << kFileIngress
            << QVariant(vmap({{"savedPath", QStringLiteral("/d/a.txt")}}));
        QTest::newRow("unregisterDirectTransfer")
            << "unregisterDirectTransfer" << kFileIngress
            << QVariant(vmap({{"transferId", QStringLiteral("t1")}}));
        // Headers travel as a nested map, and the unset fingerprint is sent as an explicit null.
        // The destination path is part of the message, so the host is told where to write the
        // file.
        QTest::newRow("downloadDirectTransfer")
            << "downloadDirectTransfer" << kFileIngress
            << QVariant(vmap({{"requestId", QStringLiteral("r1")},
                   {"scheme", QStringLiteral("http")}, {"host", QStringLiteral("192.168.1.20")},
                   {"port", qint64(49900)}, {"path", QStringLiteral("/native-transfer/t1")},
                   {"destinationPath", QStringLiteral("/tmp/in/t1.part")},
                   {"headers",
                       vmap({{"x-paxlume-device-id", QStringLiteral("dev-1")},
                           {"x-paxlume-transfer-token", QStringLiteral("tok")}})},
                   {"expectedFingerprint", QVariant()}}));
        QTest::newRow("cancelDirectTransferDownload")
            << "cancelDirectTransferDownload" << kFileIngress
            << QVariant(vmap({{"requestId", QStringLiteral("r1")}}));
    }

    void messagesCarryTheirKeys()
    {
        QFETCH(QString, operation);
        QFETCH(QString, channel);
        QFETCH(QVariant, arguments);
        Bridges bridges;
        // No value is given with the answer. Each operation must still succeed on such a reply,
        // including those that return a list, a flag or a download result.
        bridges.host.answerValue(channel, operation);
        auto result = observe(bridges.run(operation));
        runPostedWork();
        QVERIFY2(result->succeeded(), qPrintable(result->failureText()));
        const auto calls = bridges.host.calls();
        // Exactly one call is allowed, so a retry or an extra helper call to the host would fail
        // here even if its arguments were right.
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().channel, channel);
        QCOMPARE(calls.first().method, operation);
        QCOMPARE(calls.first().arguments, arguments);
    }

    // -- Clipboard ------------------------------------------------------------------------------

    void clipboardFallbackWithoutChannel()
    {
        // No channel is registered, so both operations have to go through the RecordingClipboard.
        Bridges bridges;
        bridges.clipboard->content = QStringLiteral("from toolkit");
        auto write = observe(bridges.clipboardBridge.writeText(QStringLiteral("copied")));
        auto read = observe(bridges.clipboardBridge.readText());
        runPostedWork();
        QCOMPARE(bridges.clipboard->written, QStringList {"copied"});
        // Two optionals are nested here: the outer one holds the outcome recorded by observe(),
        // the inner one the text that readText() may or may not return.
        QCOMPARE(read->value->value(), QStringLiteral("from toolkit"));
        QVERIFY(write->succeeded());
    }

    void toolkitClipboardIsTheSystemOne()
    {
        FakeHost host;
        // Built without a fallback argument, so the bridge uses its default one. The host has no
        // channels, which forces both the read and the write onto the real QGuiApplication
        // clipboard.
        ClipboardPlatformBridge bridge(host.library());
        QGuiApplication::clipboard()->setText(QStringLiteral("system text"));
        auto read = observe(bridge.readText());
        runPostedWork();
        // The read is finished and checked before the write starts, because both work on the same
        // clipboard and the write replaces the text.
        QCOMPARE(read->value->value(), QStringLiteral("system text"));
        auto write = observe(bridge.writeText(QStringLiteral("written")));
        runPostedWork();
        QVERIFY(write->succeeded());
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("written"));
    }

    void readTextAnswers_data()
    {
        QTest::addColumn<QVariant>("answer");
        QTest::addColumn<QVariant>("expected"); // invalid: none
        QTest::newRow("text") << QVariant(QStringLiteral("abc")) << QVariant(QStringLiteral("abc"));
        QTest::newRow("null") << QVariant() << QVariant();
    }

    void readTextAnswers()
    {
        QFETCH(QVariant, answer);
        QFETCH(QVariant, expected);
        Bridges bridges;
        // The host answers here, so the value comes from the channel. A null reply is a normal
        // outcome meaning no text, and it must not turn into an empty string or an error.
        bridges.host.answerValue(kClipboard, QStringLiteral("readText"), answer);
        auto read = observe(bridges.clipboardBridge.readText());
        runPostedWork();
        // The inner optional must be empty exactly when the row expects an invalid variant; only
        // then is it left undereferenced below.
        QCOMPARE(read->value->has_value(), expected.isValid());
        if (expected.isValid())
            QCOMPARE(**read->value, expected.toString());
    }

    // Of the five things sent, "one", 5, an error, null and "two", listeners may see just "one"
    // and "two". Values that aren't text and errors from the host are dropped without ending the
    // stream.
    void clipboardChangesPassTextOnly()
    {
        Bridges bridges;
        const QString events = QStringLiteral("paxlume/clipboard_events");
        bridges.host.provideEvents(events);
        QStringList seenA, seenB;
        int errors = 0;
        // The braces give the value, error and done handlers. The error handler is there to prove
        // that the host's poll_failed error is not passed on.
        auto a = bridges.clipboardBridge.clipboardChanges().listen(
            {[&](const QString &text) { seenA.append(text); },
                [&](std::exception_ptr) { ++errors; }, {}});
        auto b = bridges.clipboardBridge.clipboardChanges().listen(
            [&](const QString &text) { seenB.append(text); });
        runPostedWork();
        // Two listeners share a single subscription on the host.
        QCOMPARE(bridges.host.listenCount(events), 1);
        bridges.host.emitEvent(events, QStringLiteral("one"));
        bridges.host.emitEvent(events, qint64(5));
        bridges.host.emitError(events, QStringLiteral("poll_failed"), QStringLiteral("Failed."));
        bridges.host.emitEvent(events, QVariant());
        bridges.host.emitEvent(events, QStringLiteral("two"));
        runPostedWork();
        QCOMPARE(seenA, (QStringList {"one", "two"}));
        QCOMPARE(seenB, seenA);
        QCOMPARE(errors, 0);
        // The shared host subscription has to end once the last listener has gone, so two cancels
        // here lead to a single cancel on the host.
        a.cancel();
        b.cancel();
        runPostedWork();
        QCOMPARE(bridges.host.cancelCount(events), 1);
    }

    // -- Notifications --------------------------------------------------------------------------

    void requestPermissionAnswers_data()
    {
        QTest::addColumn<QVariant>("answer");
        QTest::addColumn<bool>("granted");
        // A null answer counts as not granted, so permission is given only by an explicit true.
        QTest::newRow("null") << QVariant() << false;
        QTest::newRow("true") << QVariant(true) << true;
        QTest::newRow("false") << QVariant(false) << false;
    }

    void requestPermissionAnswers()
    {
        QFETCH(QVariant, answer);
        QFETCH(bool, granted);
        Bridges bridges;
        bridges.host.answerValue(kNotifications, QStringLiteral("requestPermission"), answer);
        auto result = observe(bridges.notifications.requestPermission());
        runPostedWork();
        QCOMPARE(*result->value, granted);
    }

    void notificationActions_data()
    {
        QTest::addColumn<QVariant>("event");
        // The empty string is a marker for the test body, not an action a listener would receive.
        QTest::addColumn<QString>("action"); // empty: an error on the stream
        QTest::addColumn<QVariantMap>("params");
        const QVariantMap none;
        // An event that is not a map is still delivered, as the action "unknown" with no
        // parameters. The text is not taken as an action name even though it looks like one.
        QTest::newRow("not a map")
            << QVariant(QStringLiteral("ACCEPT_TRANSFER")) << "unknown" << none;
        QTest::newRow("null") << QVariant() << "unknown" << none;
        QTest::newRow("without params")
            << QVariant(vmap({{"action", QStringLiteral("ACCEPT_TRANSFER")}})) << "ACCEPT_TRANSFER"
            << none;
        QTest::newRow("with params")
            << QVariant(vmap({{"action", QStringLiteral("REJECT_PAIRING")},
                   {"params", vmap({{"sessionId", QStringLiteral("s1")}})}}))
            << "REJECT_PAIRING" << vmap({{"sessionId", QStringLiteral("s1")}});
        // Parameters of the wrong type are replaced by an empty map, and the action itself is
        // kept.
        QTest::newRow("params not a map") << QVariant(
            vmap({{"action", QStringLiteral("ACCEPT_PAIRING")}, {"params", QStringLiteral("x")}}))
                                          << "ACCEPT_PAIRING" << none;
        // A missing action becomes "unknown" but keeps its parameters, in contrast to the next
        // row, where an action that is present with the wrong type is an error.
        QTest::newRow("no action")
            << QVariant(vmap({{"params", vmap({{"transferId", QStringLiteral("t")}})}}))
            << "unknown" << vmap({{"transferId", QStringLiteral("t")}});
        QTest::newRow("action not text") << QVariant(vmap({{"action", qint64(3)}})) << "" << none;
    }

    void notificationActions()
    {
        QFETCH(QVariant, event);
        QFETCH(QString, action);
        QFETCH(QVariantMap, params);
        Bridges bridges;
        const QString channel = QStringLiteral("paxlume/notification_actions");
        bridges.host.provideEvents(channel);
        QList<ServiceAction> actions;
        int errors = 0;
        auto subscription = bridges.notifications.actions().listen(
            {[&](const ServiceAction &value) { actions.append(value); },
                [&](std::exception_ptr) { ++errors; }, {}});
        runPostedWork();
        bridges.host.emitEvent(channel, event);
        // A second, valid event follows each tested one to show that the stream survives. Normal
        // rows therefore give two actions, and the error row gives one error and one action.
        bridges.host.emitEvent(channel, vmap({{"action", QStringLiteral("after")}}));
        runPostedWork();
        if (action.isEmpty()) {
            QCOMPARE(errors, 1);
            QCOMPARE(actions.size(), 1);
        } else {
            // The first action belongs to the row's event and the last to the follow-up, so the
            // count must be checked before first() is compared.
            QCOMPARE(errors, 0);
            QCOMPARE(actions.size(), 2);
            QCOMPARE(actions.first().action, action);
            QCOMPARE(actions.first().params, params);
        }
        QCOMPARE(actions.last().action, QStringLiteral("after")); // the stream goes on
    }

    // -- Pending shares -------------------------------------------------------------------------

    void pendingShares_data()
    {
        QTest::addColumn<QVariant>("answer");
        QTest::addColumn<QString>("expected"); // the manifests' JSON

        // Elements that aren't maps are skipped without failing the call: three go in and one
        // manifest comes out. Absent fields get defaults, here 0 for createdAtMs and null for the
        // optional texts, and the content kind comes out as text.
        QTest::newRow("map, text and null")
            << QVariant(QVariantList {
                   vmap({{"sourcePath", QStringLiteral("/a.txt")},
                       {"fileName", QStringLiteral("a.txt")}, {"fileSizeBytes", qint64(3)}}),
                   QStringLiteral("x"), QVariant()})
            << R"([{"sourcePath":"/a.txt","fileName":"a.txt","fileSizeBytes":3,"createdAtMs":0,"contentKind":"text","mimeType":null,"batchId":null,"relativePath":null}])";
        QTest::newRow("null answer") << QVariant() << "[]";
        QTest::newRow("empty list") << QVariant(QVariantList {}) << "[]";
        // In the first element image/png decides the kind, although the name ends in .bin. In the
        // second the given kind " VIDEO " is trimmed and lowercased and wins over the .pdf name.
        QTest::newRow("kind from the MIME type, every field, order kept")
            << QVariant(QVariantList {
                   vmap({{"sourcePath", QStringLiteral("/p/1.bin")},
                       {"fileName", QStringLiteral("1.bin")}, {"fileSizeBytes", qint64(10)},
                       {"createdAtMs", qint64(1700000000000)},
                       {"mimeType", QStringLiteral("image/png")}, {"batchId", QStringLiteral("b1")},
                       {"relativePath", QStringLiteral("dir/1.bin")}}),
                   vmap({{"fileName", QStringLiteral("2.pdf")},
                       {"contentKind", QStringLiteral(" VIDEO ")}})})
            << R"([{"sourcePath":"/p/1.bin","fileName":"1.bin","fileSizeBytes":10,"createdAtMs":1700000000000,"contentKind":"image","mimeType":"image/png","batchId":"b1","relativePath":"dir/1.bin"},)"
               R"({"sourcePath":"","fileName":"2.pdf","fileSizeBytes":0,"createdAtMs":0,"contentKind":"video","mimeType":null,"batchId":null,"relativePath":null}])";
        // Five maps go in and two manifests come out. A size given as text, a size of 2.5 and a
        // numeric file name each spoil just their own element; a.txt and d.txt survive in their
        // order.
        QTest::newRow("one bad element among good ones")
            << QVariant(QVariantList {vmap({{"fileName", QStringLiteral("a.txt")}}),
                   vmap({{"fileName", QStringLiteral("b.txt")},
                       {"fileSizeBytes", QStringLiteral("3")}}),
                   vmap({{"fileName", QStringLiteral("c.txt")}, {"fileSizeBytes", 2.5}}),
                   vmap({{"fileName", qint64(4)}}), vmap({{"fileName", QStringLiteral("d.txt")}})})
            << R"([{"sourcePath":"","fileName":"a.txt","fileSizeBytes":0,"createdAtMs":0,"contentKind":"text","mimeType":null,"batchId":null,"relativePath":null},)"
               R"({"sourcePath":"","fileName":"d.txt","fileSizeBytes":0,"createdAtMs":0,"contentKind":"text","mimeType":null,"batchId":null,"relativePath":null}])";
    }

    void pendingShares()
    {
        QFETCH(QVariant, answer);
        QFETCH(QString, expected);
        Bridges bridges;
        bridges.host.answerValue(kFileIngress, QStringLiteral("consumePendingShares"), answer);
        auto result = observe(bridges.fileIngress.consumePendingShares());
        runPostedWork();
        QVERIFY2(result->succeeded(), qPrintable(result->failureText()));
        QCOMPARE(manifestsText(*result->value), expected);
    }

    // A null answer means an empty list, as tested above, but any map, even an empty one, breaks
    // the contract and must fail with UnexpectedReplyError.
    void pendingShareAnswerThatIsNotAListFails()
    {
        Bridges bridges;
        bridges.host.answerValue(kFileIngress, QStringLiteral("consumePendingShares"), vmap({}));
        auto result = observe(bridges.fileIngress.consumePendingShares());
        runPostedWork();
        QVERIFY_THROWS_EXCEPTION(UnexpectedReplyError, result->rethrow());
    }

    // Dispatches carry the share fields plus a target device. The first element leaves the target
    // out and the second sets it.
    void dispatchManifests()
    {
        Bridges bridges;
        bridges.host.answerValue(kFileIngress, QStringLiteral("consumePendingShareDispatches"),
            QVariantList {vmap({{"fileName", QStringLiteral("a.mp3")}}),
                vmap({{"fileName", QStringLiteral("b.zip")},
                    {"targetDeviceId", QStringLiteral("dev-2")}})});
        auto result = observe(bridges.fileIngress.consumePendingShareDispatches());
        runPostedWork();
        QCOMPARE(result->value->size(), 2);
        const auto &first = result->value->at(0);
        QCOMPARE(first.targetDeviceId, QString());
        // No kind and no MIME type were sent, so audio can only come from the file name a.mp3.
        QCOMPARE(first.contentKind, TransferContentKind::audio);
        QCOMPARE(result->value->at(1).targetDeviceId, QStringLiteral("dev-2"));
        // A missing target is written as an empty string and not as null, unlike mimeType, batchId
        // and relativePath in the same object.
        const auto json = QString::fromUtf8(jsonToCompactText(first.toJson()));
        QCOMPARE(json,
            QStringLiteral(
                R"({"sourcePath":"","fileName":"a.mp3","fileSizeBytes":0,"createdAtMs":0,)"
                R"("contentKind":"audio","mimeType":null,"batchId":null,"relativePath":null,"targetDeviceId":""})"));
    }

    // -- Native downloads -----------------------------------------------------------------------

    void nativeDownloadsRouteProgressByRequestId()
    {
        // Two downloads run at once over one event channel, so each progress event has to find its
        // callback through requestId.
        Bridges bridges;
        bridges.host.provideEvents(kReceiveEvents);
        // Holds the open replies by request id, so the test decides when each download ends and
        // can send events while both are still running.
        std::map<QString, MethodReply> replies;
        bridges.host.answerLater(kFileIngress, QStringLiteral("downloadDirectTransfer"),
            [&replies](MethodCall call, MethodReply reply) {
                replies.emplace(
                    call.arguments.toMap().value("requestId").toString(), std::move(reply));
            });
        QList<std::pair<qint64, qint64>> progressA, progressB;
        auto a = observe(bridges.fileIngress.downloadDirectTransfer(
            downloadRequest(QStringLiteral("A")), [&](qint64 r, qint64 t) {
                progressA.append({r, t});
            }));
        auto b = observe(bridges.fileIngress.downloadDirectTransfer(
            downloadRequest(QStringLiteral("B")), [&](qint64 r, qint64 t) {
                progressB.append({r, t});
            }));
        runPostedWork();
        // Both downloads use the same host subscription, and the host must have received both
        // calls before events are sent.
        QCOMPARE(bridges.host.listenCount(kReceiveEvents), 1);
        QCOMPARE(replies.size(), std::size_t(2));

        auto send = [&](QVariant event) { bridges.host.emitEvent(kReceiveEvents, event); };
        // Byte counts may arrive as integers or doubles: 1.5e6 reaches the callback as 1500000.
        send(vmap({{"requestId", QStringLiteral("A")}, {"stage", QStringLiteral("progress")},
            {"bytesReceived", qint64(10)}, {"totalBytes", 1.5e6}}));
        // Fractions are cut off and a missing total becomes 0, so 99.9 without a total is reported
        // as {99, 0}.
        send(vmap({{"requestId", QStringLiteral("B")}, {"stage", QStringLiteral("progress")},
            {"bytesReceived", 99.9}}));
        // NaN and infinity can't be converted to an integer in a defined way. Both must be
        // reported as 0, which gives {0, 0}, and the event itself still counts.
        send(vmap({{"requestId", QStringLiteral("B")}, {"stage", QStringLiteral("progress")},
            {"bytesReceived", std::numeric_limits<double>::quiet_NaN()},
            {"totalBytes", std::numeric_limits<double>::infinity()}}));
        // Only the stage "progress" may reach the callback. These events carry byte counts as
        // well, so a bridge that looked at the counts alone would add extra entries to progressA.
        for (const char *stage : {"headers", "first_byte", "complete", "error", "other"})
            send(vmap({{"requestId", QStringLiteral("A")}, {"stage", QString::fromLatin1(stage)},
                {"bytesReceived", qint64(1)}, {"totalBytes", qint64(1)}}));
        // Events with no request id, with an empty one, or with a payload that isn't a map belong
        // to no download and must be ignored without disturbing the stream.
        send(vmap({{"stage", QStringLiteral("progress")}, {"bytesReceived", qint64(1)}}));
        send(vmap({{"requestId", QString()}, {"stage", QStringLiteral("progress")}}));
        send(QStringLiteral("not a map"));
        runPostedWork();
        QCOMPARE(progressA, (QList<std::pair<qint64, qint64>> {{10, 1500000}}));
        QCOMPARE(progressB, (QList<std::pair<qint64, qint64>> {{99, 0}, {0, 0}}));

        // A ends with a result, B fails as cancelled: both callbacks are gone afterwards.
        replies.at(QStringLiteral("A"))
            .success(vmap({{"tempPath", QStringLiteral("/tmp/in/t1.part")},
                {"fileName", QStringLiteral("t1.bin")}, {"fileSizeBytes", 2048.7},
                {"checksumSha256", QStringLiteral("ab")}, {"mimeType", QVariant()}}));
        replies.at(QStringLiteral("B"))
            .error(QStringLiteral("transfer_cancelled"), QStringLiteral("Cancelled."));
        runPostedWork();
        QVERIFY(a->succeeded());
        // Refers into the observed result, which a keeps alive. One dereference is for the
        // recorded outcome, the other for the optional download result.
        const auto &downloaded = **a->value;
        QCOMPARE(downloaded.tempPath, QStringLiteral("/tmp/in/t1.part"));
        QCOMPARE(downloaded.fileName, QStringLiteral("t1.bin"));
        // The reply's size of 2048.7 is cut to 2048. A share manifest with a fractional size is
        // dropped instead, as the pendingShares rows show.
        QCOMPARE(downloaded.fileSizeBytes, 2048);
        QCOMPARE(downloaded.checksumSha256, QStringLiteral("ab"));
        QVERIFY(!downloaded.mimeType);
        const auto cancelled = test::failureAs<PlatformException>(*b);
        QVERIFY(cancelled);
        QCOMPARE(cancelled->code(), QStringLiteral("transfer_cancelled"));
        // Late events for finished downloads must find no callback, whether the download succeeded
        // or failed. The lists therefore stay at one entry for A and two for B.
        for (const char *id : {"A", "B"})
            send(vmap({{"requestId", QString::fromLatin1(id)},
                {"stage", QStringLiteral("progress")}, {"bytesReceived", qint64(5)}}));
        runPostedWork();
        QCOMPARE(progressA.size(), 1);
        QCOMPARE(progressB.size(), 2);
        QVERIFY(bridges.host.isListening(kReceiveEvents)); // kept for later downloads
    }

    void nativeDownloadAnswers_data()
    {
        QTest::addColumn<QVariant>("answer");
        QTest::addColumn<bool>("hasResult");
        // Null means the host has no result to give, while an empty map is a result whose fields
        // all take their defaults. Neither is a failure.
        QTest::newRow("null") << QVariant() << false;
        QTest::newRow("empty map") << QVariant(vmap({})) << true;
    }

    void nativeDownloadAnswers()
    {
        QFETCH(QVariant, answer);
        QFETCH(bool, hasResult);
        Bridges bridges;
        bridges.host.answerValue(kFileIngress, QStringLiteral("downloadDirectTransfer"), answer);
        auto result = observe(
            bridges.fileIngress.downloadDirectTransfer(downloadRequest(QStringLiteral("r")), {}));
        runPostedWork();
        QVERIFY(result->succeeded());
        QCOMPARE(result->value->has_value(), hasResult);
        if (hasResult) {
            QCOMPARE((*result->value)->tempPath, QString());
            QCOMPARE((*result->value)->fileSizeBytes, 0);
        }
    }

    void cancelForgetsTheCallbackBeforeAskingTheHost()
    {
        // The host sends a progress event from inside its cancel handler. The callback must
        // already be removed by then, or progressCalls would rise above 0.
        Bridges bridges;
        bridges.host.provideEvents(kReceiveEvents);
        // Empty until the download call reaches the host. The cancel handler dereferences it, so
        // the download has to be delivered before the cancel is started.
        std::optional<MethodReply> download;
        bridges.host.answerLater(kFileIngress, QStringLiteral("downloadDirectTransfer"),
            [&download](MethodCall, MethodReply reply) { download.emplace(std::move(reply)); });
        int progressCalls = 0;
        bool hostSawCancel = false;
        bridges.host.answerLater(kFileIngress, QStringLiteral("cancelDirectTransferDownload"),
            [&](MethodCall, MethodReply reply) {
                hostSawCancel = true;
                // Sent before the cancel call is answered: a bridge that removed the callback only
                // after the host's reply would still pass this event on.
                bridges.host.emitEvent(kReceiveEvents,
                    vmap({{"requestId", QStringLiteral("r")},
                        {"stage", QStringLiteral("progress")}}));
                reply.success();
                // Cancelling settles two calls: the cancel itself succeeds, and the pending
                // download fails with the host's error.
                download->error(QStringLiteral("transfer_cancelled"), QStringLiteral("Cancelled."));
            });
        auto result = observe(
            bridges.fileIngress.downloadDirectTransfer(downloadRequest(QStringLiteral("r")),
                [&progressCalls](qint64, qint64) { ++progressCalls; }));
        // Delivers the download to the host and so fills the stored reply before
        // cancelDirectTransferDownload() is called.
        runPostedWork();
        auto cancel
            = observe(bridges.fileIngress.cancelDirectTransferDownload(QStringLiteral("r")));
        runPostedWork();
        QVERIFY(hostSawCancel);
        QVERIFY(cancel->succeeded());
        QCOMPARE(progressCalls, 0);
        QVERIFY(result->failed());
    }

    // -- File ingress and network events --------------------------------------------------------

    void fileIngressEventsSignalAndPassErrors()
    {
        // Any value is just a signal here, so "pending" and null both count, giving two signals.
        // Unlike the clipboard and network streams, this one passes the host's error on, and the
        // signal after it still arrives.
        Bridges bridges;
        const QString channel = QStringLiteral("paxlume/file_ingress_events");
        bridges.host.provideEvents(channel);
        int signalCount = 0;
        int errors = 0;
        auto subscription = bridges.fileIngress.events().listen(
            {[&](const Unit &) { ++signalCount; }, [&](std::exception_ptr) { ++errors; }, {}});
        runPostedWork();
        bridges.host.emitEvent(channel, QStringLiteral("pending"));
        bridges.host.emitError(
            channel, QStringLiteral("file_ingress_failed"), QStringLiteral("Failed."));
        bridges.host.emitEvent(channel, QVariant());
        runPostedWork();
        QCOMPARE(signalCount, 2);
        QCOMPARE(errors, 1);
    }

    void networkChangesReachEveryListener()
    {
        // Installed before the bridges exist, so the debug line is switched on by the time an
        // event arrives.
        previousCategoryFilter = QLoggingCategory::installFilter(enableBridgeDebugLines);
        Bridges bridges;
        const QString channel = QStringLiteral("paxlume/network_events");
        bridges.host.provideEvents(channel);
        int a = 0, b = 0, errors = 0;
        auto first = bridges.network.changes().listen(
            {[&](const Unit &) { ++a; }, [&](std::exception_ptr) { ++errors; }, {}});
        auto second = bridges.network.changes().listen([&](const Unit &) { ++b; });
        runPostedWork();
        QCOMPARE(bridges.host.listenCount(channel), 1);
        // Both values count as changes whatever their payload, and the error between them is
        // dropped: each listener gets two signals and the error count stays 0.
        bridges.host.emitEvent(channel, QStringLiteral("changed"));
        bridges.host.emitError(
            channel, QStringLiteral("monitor_failed"), QStringLiteral("Failed."));
        bridges.host.emitEvent(channel, qint64(1));
        // Must be set before the posted work delivers the events. It also makes the line required,
        // since Qt Test fails a test when an announced message doesn't come.
        QTest::ignoreMessage(QtDebugMsg, "Paxlume network event received with unexpected payload.");
        runPostedWork();
        QCOMPARE(a, 2);
        QCOMPARE(b, 2);
        QCOMPARE(errors, 0);
        QLoggingCategory::installFilter(previousCategoryFilter);
    }
};

// Supplies the main function and the GUI application object that the system clipboard test depends
// on. The moc include below is needed because the Q_OBJECT class is defined in this source file
// and not in a header.
QTEST_MAIN(TestPlatformChannels)
#include "tst_platform_channels.moc"
