// The appcast reader: the feed parser on recorded feeds and small documents, version order, and
// whole checks against a loopback feed server.

#include "core/services/updates/appcast_reader.h"
#include "support/fake_http_server.h"

#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;
using Kind = AppcastCheckResult::Kind;

namespace {

// Aborts the whole run when the file can't be opened. An empty return would reach the parser as an
// empty document, and a test expecting "not valid XML" could then pass for the wrong reason.
QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(PAXLUME_APPCAST_FIXTURES "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

// Inserts the items as raw XML, without escaping. The root element binds the sparkle prefix, so
// items can use attributes such as sparkle:os without declaring it themselves.
QByteArray feedWith(const QByteArray &items)
{
    return "<?xml version=\"1.0\"?><rss version=\"2.0\" "
           "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>"
        + items + "</channel></rss>";
}

// Runs one check to its end (bounded by the reader's own deadline).
AppcastCheckResult runCheck(AppcastReader &reader, const QUrl &feed, const QString &version)
{
    // The callback captures these locals by reference, so it must not run after this function
    // returns.
    std::optional<AppcastCheckResult> result;
    int calls = 0;
    reader.check(feed, version, [&](AppcastCheckResult r) {
        ++calls;
        result = std::move(r);
    });
    // The callback has to arrive later, from the event loop. A caller may then finish its own
    // setup after check() returns without the answer overtaking it.
    if (calls != 0)
        qFatal("the check answered from inside check()");
    // Spins the event loop, which the reader needs to make progress. The 10 seconds are only a
    // backstop against a reader that never answers.
    if (!QTest::qWaitFor([&] { return result.has_value(); }, 10'000))
        qFatal("the check did not answer");
    return *result;
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data supplies the rows for
// the slot of the same name without that ending.
class TestAppcastReader : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void versionsCompareByNumericComponent_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order");
        // Compared as text, "1.10.0" would sort before "1.9.9"; as numbers, 10 beats 9 in the
        // second component.
        QTest::newRow("minor by number") << "1.10.0"
                                         << "1.9.9" << 1;
        QTest::newRow("missing component is 0") << "1.2"
                                                << "1.2.0" << 0;
        QTest::newRow("older") << "0.1.0"
                               << "0.2" << -1;
        // "3-beta" counts as 3, so a pre-release and its final release compare as equal.
        QTest::newRow("suffix counts by digits") << "2.0.3-beta"
                                                 << "2.0.3" << 0;
        // The second component doesn't fit in 64 bits. It must still rank above 5 rather than wrap
        // around or fall back to 0.
        QTest::newRow("huge component saturates") << "1.99999999999999999999999"
                                                  << "1.5" << 1;
    }
    void versionsCompareByNumericComponent()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        // The result is exactly -1, 0 or 1, not just any value with the right sign. Swapping the
        // arguments must negate it, which also covers the opposite direction of every row.
        QCOMPARE(compareVersions(a, b), order);
        QCOMPARE(compareVersions(b, a), -order);
    }

    void readsTheNewestLinuxRelease_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("version"); // empty: no Linux release
        QTest::addColumn<QString>("link");
        QTest::newRow("recorded multi-platform feed: unmarked and macOS items skipped")
            << fixture(QStringLiteral("multi_platform.xml")) << "1.10.0"
            << "https://paxlume.example.com/releases/1.10.0";
        QTest::newRow("recorded feed with versions as elements, enclosure as link")
            << fixture(QStringLiteral("element_versions.xml")) << "2.1"
            << "https://downloads.example.com/paxlume-2.1.tar.gz";
        // A well-formed feed without items is not an error; it just yields no release.
        QTest::newRow("no items") << feedWith("") << ""
                                  << "";
        QTest::newRow("linux item without a version") << feedWith(
            "<item><enclosure url=\"https://x.example/a\" sparkle:os=\"linux\"/></item>")
                                                      << ""
                                                      << "";
        // The os value matches regardless of case. The item has no link element, so the enclosure
        // address serves as the link.
        QTest::newRow("os marked in another case") << feedWith(
            "<item><enclosure url=\"https://x.example/a\" sparkle:os=\"Linux\" "
            "sparkle:version=\"3.0\"/></item>") << "3.0"
                                                   << "https://x.example/a";
    }
    void readsTheNewestLinuxRelease()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, version);
        QFETCH(QString, link);
        const AppcastContents contents = readAppcast(document);
        // value_or keeps the message argument valid when there is no error, in case the macro
        // evaluates it on success too.
        QVERIFY2(!contents.error, qPrintable(contents.error.value_or(QString())));
        QCOMPARE(contents.newestForLinux.has_value(), !version.isEmpty());
        if (contents.newestForLinux) {
            QCOMPARE(contents.newestForLinux->version, version);
            QCOMPARE(contents.newestForLinux->link, QUrl(link));
        }
    }

    void refusesBrokenDocuments_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("error");
        QTest::newRow("document type declaration with entities")
            << fixture(QStringLiteral("with_doctype.xml"))
            << "The update feed contains a document type declaration.";
        // An item read before the declaration must not survive: the test also requires that no
        // release is returned with the error.
        QTest::newRow("document type declaration after an item")
            << fixture(QStringLiteral("doctype_after_item.xml"))
            << "The update feed contains a document type declaration.";
        // The header up to and including the channel tag takes 117 bytes, so the cut at 120 leaves
        // "<it", the middle of a tag.
        QTest::newRow("truncated") << feedWith("<item>").left(120) << "not valid XML";
        // Unlike a feed with no items, a document of zero bytes is an error.
        QTest::newRow("empty") << QByteArray() << "not valid XML";
        QTest::newRow("undeclared prefix")
            << QByteArray("<rss><channel><item><x:version>1</x:version></item></channel></rss>")
            << "not valid XML";
    }
    void refusesBrokenDocuments()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, error);
        const AppcastContents contents = readAppcast(document);
        // QVERIFY leaves the test on failure, so the dereferences below are only reached when an
        // error is set.
        QVERIFY(contents.error);
        QVERIFY2(contents.error->contains(error), qPrintable(*contents.error));
        QVERIFY(!contents.newestForLinux);
    }

    void aNewerReleaseNeedsAnHttpsLink()
    {
        // The item's own link is plain http while its enclosure is https. The check fails all the
        // same, so the enclosure does not stand in for an unsuitable link.
        const auto contents = readAppcast(
            feedWith("<item><link>http://x.example/r</link><enclosure url=\"https://x.example/a\" "
                     "sparkle:os=\"linux\" sparkle:version=\"3.0\"/></item>"));
        const auto newer = AppcastReader::compareWithRunning(contents, QStringLiteral("2.0"));
        QCOMPARE(newer.kind, Kind::failed);
        // Not newer: nothing to link to, so up to date.
        QCOMPARE(AppcastReader::compareWithRunning(contents, QStringLiteral("3.0")).kind,
            Kind::upToDate);
    }

    void anUnknownRunningVersionFindsNoUpdate()
    {
        const auto contents = readAppcast(
            feedWith("<item><link>https://x.example/r</link><enclosure url=\"https://x.example/a\" "
                     "sparkle:os=\"linux\" sparkle:version=\"3.0\"/></item>"));
        // Reading these as version 0 would make 3.0 look newer and offer it as an update. They
        // must give a failure without a release instead.
        for (const QString &running : {QString(), QStringLiteral("unknown")}) {
            const auto result = AppcastReader::compareWithRunning(contents, running);
            QCOMPARE(result.kind, Kind::failed);
            QVERIFY(!result.release);
        }
    }

    void checksAgainstAFeedServer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("running");
        QTest::addColumn<int>("kind");
        // Holds the release version for updateAvailable and a part of the error text for failed.
        // It isn't compared for upToDate.
        QTest::addColumn<QString>("detail");
        const QByteArray feed = fixture(QStringLiteral("multi_platform.xml"));
        QTest::newRow("newer") << 200 << feed << "1.9.2" << int(Kind::updateAvailable) << "1.10.0";
        QTest::newRow("equal") << 200 << feed << "1.10.0" << int(Kind::upToDate) << "";
        QTest::newRow("not found")
            << 404 << QByteArray("gone") << "1.0" << int(Kind::failed) << "HTTP status 404";
        QTest::newRow("bad XML") << 200 << QByteArray("<rss><channel>") << "1.0"
                                 << int(Kind::failed) << "not valid XML";
        // The padding puts the body 1024 bytes over the limit set in the test below.
        QTest::newRow("too large")
            << 200 << QByteArray(2048, ' ') + feed << "1.0" << int(Kind::failed) << "larger than";
    }
    void checksAgainstAFeedServer()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, running);
        QFETCH(int, kind);
        QFETCH(QString, detail);
        FakeHttpServer server;
        server.setDefaultResponse({status, {{"Content-Type", "application/rss+xml"}}, body});
        AppcastLimits limits;
        // Leaves the recorded feed 1024 bytes of room, so only the row padded with 2048 spaces
        // exceeds the limit.
        limits.maxBytes = fixture(QStringLiteral("multi_platform.xml")).size() + 1024;
        AppcastReader reader(AppcastReader::Transport::httpAllowed, limits);

        const auto result
            = runCheck(reader, server.baseUrl().resolved(QUrl("/appcast.xml")), running);
        // The kind travels through the data table as an int, so both sides are compared as int.
        QCOMPARE(int(result.kind), kind);
        if (result.kind == Kind::updateAvailable)
            QCOMPARE(result.release->version, detail);
        else if (result.kind == Kind::failed)
            QVERIFY2(result.error.contains(detail), qPrintable(result.error));
        // One check makes exactly one request, also when it fails: an error status or a bad body
        // must not trigger a retry.
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().path, QStringLiteral("/appcast.xml"));
    }

    void productionReaderRefusesPlainHttp()
    {
        FakeHttpServer server;
        AppcastReader reader; // https only
        const auto result = runCheck(reader, server.baseUrl(), QStringLiteral("1.0"));
        QCOMPARE(result.kind, Kind::failed);
        QCOMPARE(result.error, QStringLiteral("The update feed address must use https."));
        // The refusal happens before any request is sent, not after a reply has arrived.
        QVERIFY(server.requests().isEmpty());
    }

    void aRedirectToALocalFileIsNotFollowed()
    {
        FakeHttpServer server;
        server.setDefaultResponse({302, {{"Location", "file:///etc/hosts"}}, {}});
        AppcastReader reader(AppcastReader::Transport::httpAllowed);
        const auto result = runCheck(reader, server.baseUrl(), QStringLiteral("1.0"));
        QCOMPARE(result.kind, Kind::failed);
        // Had the redirect been followed, the hosts file would have gone to the parser and failed
        // as invalid XML. An error that doesn't mention XML shows the failure came earlier.
        QVERIFY2(!result.error.contains(u"XML"), qPrintable(result.error));
    }

    void aSilentServerRunsIntoTheDeadline()
    {
        // Listens but never reads or replies, so the client can connect and then waits until its
        // deadline.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        AppcastLimits limits;
        // Short enough to keep the test quick, and far below the 10 seconds after which runCheck
        // aborts the run.
        limits.timeout = std::chrono::milliseconds(300);
        AppcastReader reader(AppcastReader::Transport::httpAllowed, limits);
        QUrl feed(QStringLiteral("http://127.0.0.1/appcast.xml"));
        // Listening on port 0 lets the system pick a free port, so the address can only be
        // completed once the server is listening.
        feed.setPort(silent.serverPort());
        const auto result = runCheck(reader, feed, QStringLiteral("1.0"));
        QCOMPARE(result.kind, Kind::failed);
        QVERIFY2(result.error.contains(u"did not answer"), qPrintable(result.error));
    }
};

// Runs the tests under QCoreApplication, which provides the event loop the network code needs
// without requiring a display.
QTEST_GUILESS_MAIN(TestAppcastReader)
#include "tst_appcast_reader.moc"
