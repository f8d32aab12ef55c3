// The update check over "paxlume/desktop_updates" against a loopback feed server, and the alert
// that reports it.

#include "host/desktop_updates.h"
#include "host_test_support.h"
#include "support/fake_http_server.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QMessageBox>

using namespace paxlume;
using namespace paxlume::test;

namespace {

const QString kUpdates = channel::kDesktopUpdates;

// Compared as a whole, so a wrong link fails a test even when the texts are right.
struct Alert {
    QString title;
    QString message;
    QUrl link;
    bool operator==(const Alert &) const = default;
};

// Builds a feed with a single Linux item. Both values are filled in by one `arg` call, which does
// not search inserted text again, so a percent sign in the link cannot be taken for a placeholder.
QByteArray feed(const QString &version, const QString &link)
{
    return QStringLiteral(
        "<?xml version=\"1.0\"?><rss version=\"2.0\" "
        "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel><item>"
        "<link>%2</link><enclosure url=\"https://x.example/p.tar.gz\" sparkle:os=\"linux\" "
        "sparkle:shortVersionString=\"%1\"/></item></channel></rss>")
        .arg(version, link)
        .toUtf8();
}

// The host's update side, with version 1.2.0 installed and alerts recorded instead of shown. Plain
// http is allowed by default because the loopback server is reached that way.
struct UpdatesHost {
    explicit UpdatesHost(AppcastReader::Transport transport = AppcastReader::Transport::httpAllowed)
        : updates(std::make_unique<AppcastReader>(transport), QStringLiteral("1.2.0"),
            [this](const QString &title, const QString &message, const QUrl &link) {
                alerts.append({title, message, link});
            })
    {
        updates.addMethods(registry.methods(kUpdates));
        registry.create();
    }

    std::shared_ptr<Outcome<QVariant>> check(const QVariant &feedUrl)
    {
        QVariantMap arguments;
        // An invalid QVariant leaves the argument out altogether, while an empty string is valid
        // and is sent. `aFeedUrlIsRequired` relies on the difference.
        if (feedUrl.isValid())
            arguments.insert(QStringLiteral("feedURL"), feedUrl);
        return observe(
            link.library().invokeMethod(kUpdates, QStringLiteral("checkForUpdates"), arguments));
    }

    ChannelLink link;
    host::ChannelRegistry registry {link.host()};
    QList<Alert> alerts;
    // Declared last because its callback appends to `alerts`, which must exist before it and
    // outlive it.
    host::DesktopUpdates updates;
};

} // namespace

class TestDesktopUpdates : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void reportsWhatTheFeedSays_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QUrl>("link");
        QTest::newRow("newer") << 200 << feed("1.3.0", "https://paxlume.example/1.3.0")
                               << "Update available"
                               << "Paxlume 1.3.0 is available."
                               << QUrl("https://paxlume.example/1.3.0");
        // The installed version is 1.2.0, and the shorter "1.2" must not count as newer.
        QTest::newRow("equal") << 200 << feed("1.2", "https://paxlume.example/1.2")
                               << "You're up to date"
                               << "You already have the latest desktop version of Paxlume."
                               << QUrl();
        QTest::newRow("not found") << 404 << QByteArray() << "Update check failed"
                                   << "The update feed answered with HTTP status 404." << QUrl();
        // The version alone would be an update, but a page without https turns the result into a
        // failure, and the alert carries no link.
        QTest::newRow("newer with an http link")
            << 200 << feed("2.0", "http://paxlume.example/2.0") << "Update check failed"
            << "The update's download page is not an https address." << QUrl();
    }
    void reportsWhatTheFeedSays()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, title);
        QFETCH(QString, message);
        QFETCH(QUrl, link);
        FakeHttpServer server;
        server.setDefaultResponse({status, {}, body});
        UpdatesHost host;

        const auto reply = host.check(server.baseUrl().toString());
        QVERIFY(waitDone(reply));
        // The outer optional tells an answer with no value from no answer at all.
        QCOMPARE(reply->value, std::optional<QVariant>(QVariant()));
        QVERIFY(host.updates.isManualCheckInFlight()); // answered before the check starts
        QTRY_COMPARE(host.alerts.size(), 1);
        QCOMPARE(host.alerts.first(), (Alert {title, message, link}));
        // The mark is gone once the alert has been reported, so a later check can start afresh.
        QVERIFY(!host.updates.isManualCheckInFlight());
    }

    void anHttpFeedIsRefused()
    {
        FakeHttpServer server;
        UpdatesHost host(AppcastReader::Transport::httpsOnly);
        // The call only has to be answered; the refusal itself is looked for in the alert.
        QVERIFY(waitDone(host.check(server.baseUrl().toString())));
        QTRY_COMPARE(host.alerts.size(), 1);
        QCOMPARE(host.alerts.first().title, QStringLiteral("Update check failed"));
        QCOMPARE(
            host.alerts.first().message, QStringLiteral("The update feed address must use https."));
        // The address is turned down before any connection is made, so the server sees no request.
        QVERIFY(server.requests().isEmpty());
    }

    void aSecondAnswerShowsNoSecondAlert()
    {
        FakeHttpServer server;
        server.setDefaultResponse({200, {}, feed("1.0", "https://paxlume.example/1.0")});
        UpdatesHost host;
        // Neither call is waited for before the next, so the second can arrive while the first
        // check is still running.
        const auto first = host.check(server.baseUrl().toString());
        const auto second = host.check(server.baseUrl().toString());
        QVERIFY(waitDone(first) && waitDone(second));
        QTRY_COMPARE(host.alerts.size(), 1);
        // Another check answers with a second alert once it is asked for again.
        QVERIFY(waitDone(host.check(server.baseUrl().toString())));
        QTRY_COMPARE(host.alerts.size(), 2);
        // Two alerts and two requests for three calls: the first pair shared one download, and the
        // third call made its own.
        QCOMPARE(host.alerts.size(), server.requests().size());
    }

    void aFeedUrlIsRequired_data()
    {
        QTest::addColumn<QVariant>("feedUrl");
        // Left out of the arguments by `check()`, unlike the empty text in the next row.
        QTest::newRow("missing") << QVariant();
        QTest::newRow("empty") << QVariant(QString());
        QTest::newRow("not text") << QVariant(3);
    }
    void aFeedUrlIsRequired()
    {
        QFETCH(QVariant, feedUrl);
        UpdatesHost host;
        const auto reply = host.check(feedUrl);
        QVERIFY(waitDone(reply));
        const auto error = failureAs<PlatformException>(*reply);
        QVERIFY(error);
        QCOMPARE(error->code(), QStringLiteral("bad_args"));
        QCOMPARE(error->message(), QStringLiteral("Missing desktop update feed URL."));
        // A refused call must not leave the mark set, as no check would follow to clear it.
        QVERIFY(!host.updates.isManualCheckInFlight());
    }

    void theAlertIsOpenedWithoutWaiting()
    {
        // Has to return while the box is still open. If it waited for the user, the click below
        // would never be reached.
        host::showDesktopUpdateAlert(nullptr, QStringLiteral("Update available"),
            QStringLiteral("Paxlume 1.3.0 is available."), QUrl("https://paxlume.example/1.3.0"));
        QMessageBox *box = nullptr;
        // The assignment sits inside the retried condition, so `box` is set as soon as the message
        // box becomes the active modal window.
        QTRY_VERIFY((box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())));
        QCOMPARE(box->text(), QStringLiteral("Update available"));
        QCOMPARE(box->informativeText(), QStringLiteral("Paxlume 1.3.0 is available."));
        QCOMPARE(box->buttons().size(), 2); // OK and the download page
        // The box has no parent to delete it, so it must delete itself on closing.
        QVERIFY(box->testAttribute(Qt::WA_DeleteOnClose));
        // The click closes the box and so leads to its deletion; `box` must not be used after this
        // line.
        box->button(QMessageBox::Ok)->click();
        QTRY_VERIFY(!QApplication::activeModalWidget());
    }
};

// Message boxes need a QApplication, which this macro creates when Qt Widgets is linked.
QTEST_MAIN(TestDesktopUpdates)
#include "tst_desktop_updates.moc"
