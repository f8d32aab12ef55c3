// The clipboard monitor on a real X server: another X client (a helper process) copies, the
// library's side listens over the real channels.

#include "host/clipboard_monitor.h"
#include "host_test_support.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// The helper that owns the clipboard while the test runs.
class ClipboardOwner {
public:
    // A helper that cannot start ends the whole run through qFatal, so code that holds a
    // ClipboardOwner may count on a running process.
    ClipboardOwner()
    {
        _process.setProgram(QStringLiteral(PAXLUME_CLIPBOARD_OWNER));
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start();
        if (!_process.waitForStarted(10'000))
            qFatal("clipboard owner did not start");
    }
    // Asks the helper to leave and waits up to five seconds; one that hangs is killed, so it
    // cannot hold up the tests that follow.
    ~ClipboardOwner()
    {
        _process.write("quit\n");
        if (!_process.waitForFinished(5'000))
            _process.kill();
    }

    // Copies and waits until this process has seen the change.
    void copy(const QByteArray &command, host::ClipboardMonitor &monitor)
    {
        // Read before the command goes out. Read afterwards, the count might already include this
        // copy, and the wait below would never see it rise.
        const quint64 before = monitor.changeCount();
        _process.write(command + '\n');
        // One read may bring only part of a line, so this repeats until a whole answer line is
        // there.
        while (!_process.canReadLine()) {
            if (!_process.waitForReadyRead(10'000))
                qFatal("clipboard owner did not answer");
        }
        _process.readLine();
        // The answer comes through a pipe and the change through the X connection, so neither says
        // that the other has arrived. The wait also runs the event loop, which delivers the
        // change.
        if (!QTest::qWaitFor([&] { return monitor.changeCount() > before; }, 10'000))
            qFatal("the copy did not reach this process");
    }
    void copyText(const QString &text, host::ClipboardMonitor &monitor)
    {
        // Base64 keeps spaces and line breaks in the text from splitting the one-line command.
        copy("text " + text.toUtf8().toBase64(), monitor);
    }

private:
    QProcess _process;
};

QVariantMap textArguments(const QString &text, bool isSensitive = false)
{
    return {{QStringLiteral("text"), text}, {QStringLiteral("isSensitive"), isSensitive}};
}

} // namespace

class TestClipboardMonitor : public QObject {
    Q_OBJECT

private:
    host::ClipboardMonitor &monitor() { return _host->delegate->clipboard(); }
    const QString kClipboard = channel::kClipboard;

    // Waits until every change seen so far has been polled.
    void waitForPoll()
    {
        // On a timeout the macro marks the test as failed but returns only from this helper; the
        // calling test goes on.
        QTRY_VERIFY_WITH_TIMEOUT(monitor().lastChangeCount() == monitor().changeCount(), 10'000);
    }

private Q_SLOTS:
    void init()
    {
        _host = std::make_unique<TestHost>();
        _owner = std::make_unique<ClipboardOwner>();
    }
    void cleanup()
    {
        // The recorder listens through the library inside `_host`, so it has to go before the host
        // does.
        _events.reset();
        _owner.reset();
        _host.reset();
    }

    void pollsExactlyWhileMonitoringAndListened()
    {
        QVERIFY(!monitor().isPolling());
        _host->call(kClipboard, QStringLiteral("startMonitoring"));
        QVERIFY(monitor().isMonitoring());
        QVERIFY(!monitor().isPolling()); // nobody listens yet

        _events = std::make_unique<EventRecorder>(_host->library, channel::kClipboardEvents);
        // Listening reaches the host on a later loop turn, hence the retry. The calls to
        // `startMonitoring` and `stopMonitoring` are answered before they return, so their effect
        // is checked directly.
        QTRY_VERIFY(monitor().isPolling());

        _events.reset(); // cancel
        QTRY_VERIFY(!monitor().isPolling());

        _events = std::make_unique<EventRecorder>(_host->library, channel::kClipboardEvents);
        QTRY_VERIFY(monitor().isPolling());
        _host->call(kClipboard, QStringLiteral("stopMonitoring"));
        QVERIFY(!monitor().isPolling());
    }

    void textPresentAtStartIsNeverSent()
    {
        // Copied before monitoring starts. Were it sent, the list would begin with "before" and
        // never equal the single expected entry.
        _owner->copyText(QStringLiteral("before"), monitor());
        _events = std::make_unique<EventRecorder>(_host->library, channel::kClipboardEvents);
        _host->call(kClipboard, QStringLiteral("startMonitoring"));

        _owner->copyText(QStringLiteral("after"), monitor());
        QTRY_COMPARE_WITH_TIMEOUT(_events->events, QVariantList {QStringLiteral("after")}, 10'000);
    }

    void ownWritesAreNotSentBack_data()
    {
        QTest::addColumn<bool>("isSensitive");
        QTest::newRow("plain") << false;
        QTest::newRow("sensitive") << true;
    }
    void ownWritesAreNotSentBack()
    {
        QFETCH(bool, isSensitive);
        _events = std::make_unique<EventRecorder>(_host->library, channel::kClipboardEvents);
        _host->call(kClipboard, QStringLiteral("startMonitoring"));

        _host->call(kClipboard, QStringLiteral("writeText"),
            textArguments(QStringLiteral("from a peer"), isSensitive));
        QCOMPARE(_host->call(kClipboard, QStringLiteral("readText")),
            QVariant(QStringLiteral("from a peer")));
        // The hint must be there only for the sensitive row; a format that is not present reads as
        // an empty byte array.
        const QMimeData *data = QGuiApplication::clipboard()->mimeData();
        QCOMPARE(data->data(host::ClipboardMonitor::kPasswordManagerHintType),
            isSensitive ? QByteArray("secret") : QByteArray());

        // Events arrive in order: an echo would come before the user's copy.
        _owner->copyText(QStringLiteral("user copy"), monitor());
        QTRY_COMPARE_WITH_TIMEOUT(
            _events->events, QVariantList {QStringLiteral("user copy")}, 10'000);
    }

    void changesWithoutTextAreConsumedSilently()
    {
        _events = std::make_unique<EventRecorder>(_host->library, channel::kClipboardEvents);
        _host->call(kClipboard, QStringLiteral("startMonitoring"));

        _owner->copy("image", monitor());
        // Each change gets a poll of its own. Without this wait the image could be merged with the
        // next copy, and its silent handling would go untested.
        waitForPoll();
        QCOMPARE(_host->call(kClipboard, QStringLiteral("readText")), QVariant());
        _owner->copyText(QString(), monitor());
        waitForPoll();
        _owner->copyText(QStringLiteral("text"), monitor());
        QTRY_COMPARE_WITH_TIMEOUT(_events->events, QVariantList {QStringLiteral("text")}, 10'000);
    }

    void severalCopiesBetweenPollsGiveOneEvent()
    {
        // Monitoring starts before the copies, so they count as new, unlike text that was there at
        // the start.
        _host->call(kClipboard, QStringLiteral("startMonitoring"));
        // Nobody listens: nothing polls while the user copies twice.
        _owner->copyText(QStringLiteral("first"), monitor());
        _owner->copyText(QStringLiteral("second"), monitor());
        QVERIFY(!monitor().isPolling());

        _events = std::make_unique<EventRecorder>(_host->library, channel::kClipboardEvents);
        // Two changes are pending but the clipboard holds only the latest text, so a single poll
        // catches up with both and sends "second".
        waitForPoll();
        QTRY_COMPARE(_events->events, QVariantList {QStringLiteral("second")});
    }

    void writeTextNeedsText()
    {
        // A number in place of text must be refused just like a missing value.
        const auto outcome = observe(_host->library.invokeMethod(
            kClipboard, QStringLiteral("writeText"), QVariantMap {{QStringLiteral("text"), 5}}));
        QTRY_VERIFY(outcome->done);
        const auto error = failureAs<PlatformException>(*outcome);
        QVERIFY(error);
        QCOMPARE(error->code(), QStringLiteral("bad_args"));
        QCOMPARE(error->message(), QStringLiteral("Missing text"));
    }

private:
    std::unique_ptr<TestHost> _host;
    std::unique_ptr<ClipboardOwner> _owner;
    std::unique_ptr<EventRecorder> _events;
};

// The clipboard belongs to the GUI application object, which this macro creates before the tests
// run.
QTEST_MAIN(TestClipboardMonitor)
#include "tst_clipboard_monitor.moc"
