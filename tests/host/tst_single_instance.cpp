// One Paxlume per user, on a real local socket in a temporary runtime folder: what a second
// `paxlume` hands over, what the socket refuses, and the deep links that travel through it.

#include "host/app_links.h"
#include "host/share/finder_share_flow.h"
#include "host/single_instance/launch_request.h"
#include "host/single_instance/single_instance.h"
#include "host/window_activation.h"
#include "host_test_support.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace paxlume;
using namespace paxlume::host;
using paxlume::test::EventRecorder;
using paxlume::test::TestHost;

namespace {

// Exercises the hand-over between two starts from both ends. This process claims a temporary
// runtime folder and so plays the running instance, while Start launches the real program as a
// child against the same folder; other tests speak to the socket directly or call the argument
// parser alone. The earlier tests record the server's requests with a spy, the later ones give the
// server to a host delegate and follow a request on to the links, the share panel and the queues.
// The server answers from this thread's event loop, so waiting for a Start has to keep that loop
// running.
const QString kSocket = QStringLiteral("paxlume.socket");

// Creates an empty file and the folders above it, so "sub/c.txt" also makes "sub". A failed
// QVERIFY marks the test as failed but returns only from this helper, not from its caller.
void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

// `paxlume` as a file manager or the desktop starts it, against `runtime`.
struct Start {
    Start(const QString &runtime, const QStringList &arguments,
        const QString &workingDirectory = {}, const QHash<QString, QString> &extraEnvironment = {})
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        // The session that runs the tests may carry its own token, which the child would inherit
        // and hand over; only a token from extraEnvironment may reach it.
        environment.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));
        environment.remove(QStringLiteral("DESKTOP_STARTUP_ID"));
        for (auto it = extraEnvironment.cbegin(); it != extraEnvironment.cend(); ++it)
            environment.insert(it.key(), it.value());
        // These are inserted after the extra variables, so a test cannot replace the runtime
        // folder, the home or the platform by accident. The offscreen platform lets the child run
        // without a display.
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        if (!workingDirectory.isEmpty())
            process.setWorkingDirectory(workingDirectory);
        process.start(QStringLiteral(PAXLUME_PROGRAM), arguments);
    }

    // Runs the loop (the instance in this process answers) until the start has ended.
    bool finished()
    {
        // QProcess::waitForFinished would block this thread, and the child would wait for an
        // answer that the server here could not give. qWaitFor keeps processing events while it
        // polls, for up to 30 seconds.
        return QTest::qWaitFor([this] { return process.state() == QProcess::NotRunning; }, 30000);
    }

    // Declared before the process, so it is destroyed after it: a child that is still running is
    // ended before its home folder is removed.
    QTemporaryDir home;
    QProcess process;
};

LaunchRequest requestAt(const QSignalSpy &spy, int index)
{
    return spy.at(index).at(0).value<LaunchRequest>();
}

// A raw client of the instance socket.
std::unique_ptr<QLocalSocket> connectTo(const QString &path)
{
    // Waits with the event loop running, since the server usually lives in the same thread.
    // Returns null when no connection is seen within 5 seconds, so callers check the pointer
    // first.
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(path);
    if (!QTest::qWaitFor([&] { return socket->state() == QLocalSocket::ConnectedState; }, 5000))
        return nullptr;
    return socket;
}

// Keeps the host's data in a temporary folder. Only the path is passed on, so the QTemporaryDir
// has to outlive the host; the tests declare it first.
HostDelegate::Options dataOptions(const QTemporaryDir &data)
{
    HostDelegate::Options options;
    options.dataFolder = data.path();
    return options;
}

bool waitDisconnected(QLocalSocket &socket)
{
    return QTest::qWaitFor([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 10000);
}

} // namespace

// Lets a LaunchRequest be stored in a QVariant, which is how QSignalSpy keeps the arguments that
// requestAt reads back.
Q_DECLARE_METATYPE(paxlume::host::LaunchRequest)

class TestSingleInstance : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { qRegisterMetaType<LaunchRequest>(); }

    void argumentsBecomeARequest_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("paths"); // relative to the working folder
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<bool>("usable");
        // No arguments at all still make a request, an empty one. That differs from the last row,
        // where arguments were given but none could be used, and no request results.
        QTest::newRow("nothing: the window")
            << QStringList() << QStringList() << QStringList() << true;
        // A folder counts as a path too, "./sub" comes out without its dot, and the order given is
        // kept rather than sorted.
        QTest::newRow("relative paths in order")
            << QStringList({"b.txt", "./sub", "a.txt"}) << QStringList({"b.txt", "sub", "a.txt"})
            << QStringList() << true;
        // FILE_URL is a placeholder: the temporary folder does not exist yet when the rows are
        // built, so the test fills in the real URL.
        QTest::newRow("a file URL")
            << QStringList({"FILE_URL"}) << QStringList({"a.txt"}) << QStringList() << true;
        QTest::newRow("a link") << QStringList({"paxlume://auth-callback?code=1"}) << QStringList()
                                << QStringList({"paxlume://auth-callback?code=1"}) << true;
        QTest::newRow("others ignored")
            << QStringList({"https://example.com", "missing.txt", "a.txt"})
            << QStringList({"a.txt"}) << QStringList() << true;
        // /dev/null exists, yet it is dropped like the missing file, so existing is not enough for
        // a path to be accepted.
        QTest::newRow("nothing usable")
            << QStringList({"https://example.com", "missing.txt", "/dev/null"}) << QStringList()
            << QStringList() << false;
    }

    void argumentsBecomeARequest()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, paths);
        QFETCH(QStringList, links);
        QFETCH(bool, usable);
        QTemporaryDir dir;
        touch(dir.filePath("a.txt"));
        touch(dir.filePath("b.txt"));
        touch(dir.filePath("sub/c.txt"));
        arguments.replaceInStrings(
            "FILE_URL", QUrl::fromLocalFile(dir.filePath("a.txt")).toString());
        const auto request = parseLaunchArguments(arguments, dir.path());
        QCOMPARE(request.has_value(), usable);
        if (!request)
            return;
        QStringList absolute;
        for (const auto &path : paths)
            absolute.append(dir.filePath(path));
        QCOMPARE(request->paths, absolute);
        QCOMPARE(request->links, links);
    }

    void aSecondStartHandsOverAbsolutePathsInOrder()
    {
        QTemporaryDir runtime;
        QTemporaryDir files;
        touch(files.filePath("b.txt"));
        touch(files.filePath("sub dir/a.txt"));
        // The claim owns the server, so it has to stay in scope for as long as the child needs an
        // answer.
        auto claim = claimSingleInstance(runtime.path(), {});
        QCOMPARE(claim.outcome, SingleInstanceClaim::Outcome::primary);
        QSignalSpy spy(claim.server.get(), &SingleInstanceServer::requestReceived);

        // The names are relative to the child's working folder, which this process does not share.
        // The child therefore has to make them absolute before it sends them; resolved here they
        // would point elsewhere.
        Start start(runtime.path(), {"b.txt", "sub dir", "sub dir/a.txt"}, files.path());
        QVERIFY(start.finished());
        QCOMPARE(start.process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(start.process.exitCode() == 0, start.process.readAllStandardError().constData());
        // Three arguments travel as one request, not as one each.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(requestAt(spy, 0).paths,
            QStringList({files.filePath("b.txt"), files.filePath("sub dir"),
                files.filePath("sub dir/a.txt")}));
    }

    // A plain second start hands its launch's activation token to the running instance, which
    // raises its window with it; what does not look like a token stays behind.
    void aSecondStartHandsOverItsActivationToken_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("received");
        QTest::newRow("Wayland") << "XDG_ACTIVATION_TOKEN"
                                 << "a1b2-c3"
                                 << "a1b2-c3";
        QTest::newRow("X11") << "DESKTOP_STARTUP_ID"
                             << "kwin-1-host_TIME4242"
                             << "kwin-1-host_TIME4242";
        // The space and the line break disqualify this value. The start itself still arrives as a
        // plain launch, only without a token.
        QTest::newRow("not a token") << "XDG_ACTIVATION_TOKEN"
                                     << "a b\nc"
                                     << "";
    }

    void aSecondStartHandsOverItsActivationToken()
    {
        QFETCH(QString, variable);
        QFETCH(QString, token);
        QFETCH(QString, received);
        QTemporaryDir runtime;
        auto claim = claimSingleInstance(runtime.path(), {});
        QCOMPARE(claim.outcome, SingleInstanceClaim::Outcome::primary);
        QSignalSpy spy(claim.server.get(), &SingleInstanceServer::requestReceived);
        Start start(runtime.path(), {}, {}, {{variable, token}});
        QVERIFY(start.finished());
        QCOMPARE(start.process.exitCode(), 0);
        QCOMPARE(spy.count(), 1);
        QVERIFY(requestAt(spy, 0).isPlainLaunch());
        // A missing token and an empty one both compare equal to "", which is what the last row
        // expects.
        QCOMPARE(requestAt(spy, 0).activationToken.value_or(QString()), received);
        // The time is the number after "_TIME", so "kwin-1-host_TIME4242" gives 4242. An id
        // without that part gives nothing, rather than 0.
        QCOMPARE(startupIdTimestamp(QStringLiteral("kwin-1-host_TIME4242")).value_or(0), 4242u);
        QVERIFY(!startupIdTimestamp(QStringLiteral("a1b2-c3")));
    }

    // An instance is running and could take a request, but the child finds nothing to send: it
    // reports on standard error, exits with 1, and the spy stays empty.
    void aStartWithNothingUsableSaysSo()
    {
        QTemporaryDir runtime;
        auto claim = claimSingleInstance(runtime.path(), {});
        QSignalSpy spy(claim.server.get(), &SingleInstanceServer::requestReceived);
        Start start(runtime.path(), {"/no/such/file", "https://example.com/a"});
        QVERIFY(start.finished());
        QCOMPARE(start.process.exitCode(), 1);
        const QByteArray output = start.process.readAllStandardError();
        QVERIFY2(output.contains("No file was provided to Paxlume."), output.constData());
        QVERIFY2(output.contains("Paxlume service invocation did not include any file URLs."),
            output.constData());
        QCOMPARE(spy.count(), 0);
    }

    void aStaleSocketIsTakenOver()
    {
        QTemporaryDir runtime;
        const QString path = runtime.filePath(kSocket);
        // A socket file nobody listens on, as a crashed instance leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds; the structure starts zeroed, so the
        // path always ends in a NUL.
        std::strncpy(
            address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path - 1);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
        // Closing the descriptor does not remove the file that bind created. It stays behind with
        // no listener, which is the state the claim has to recover from.
        QVERIFY(QFileInfo::exists(path));

        auto claim = claimSingleInstance(runtime.path(), {});
        QCOMPARE(claim.outcome, SingleInstanceClaim::Outcome::primary);
        // Being primary is not enough: a client must also be able to connect at the same path,
        // where the dead file was.
        QVERIFY(connectTo(path));
    }

    // The folder is never created. The claim has to report failure with a message that names the
    // runtime folder, and not pass for a primary or a forwarded start.
    void anUnusableRuntimeFolderFailsAtOnce()
    {
        QTemporaryDir dir;
        const auto claim = claimSingleInstance(dir.filePath("missing"), {});
        QCOMPARE(claim.outcome, SingleInstanceClaim::Outcome::failed);
        QVERIFY(claim.error.contains("runtime folder"));
    }

    void twoStartsAtOnceGiveOneInstance()
    {
        QTemporaryDir runtime;
        QTemporaryDir files;
        touch(files.filePath("a.txt"));
        QProcess first;
        QProcess second;
        // Both processes are started before either is waited for, so they compete for the same
        // folder.
        for (auto *process : {&first, &second}) {
            process->setProcessChannelMode(QProcess::MergedChannels);
            process->start(QStringLiteral(PAXLUME_INSTANCE_CLAIMER),
                {runtime.path(), files.filePath("a.txt")});
        }
        // Blocking is fine here, unlike in Start::finished, because the two children answer each
        // other and need nothing from this process.
        QVERIFY(first.waitForFinished(30000));
        QVERIFY(second.waitForFinished(30000));
        QStringList outputs {
            QString::fromUtf8(first.readAll()), QString::fromUtf8(second.readAll())};
        // Either process may win. Sorting puts "forwarded" before "primary", so the checks below
        // do not depend on which one it was.
        outputs.sort();
        QCOMPARE(outputs[0], QStringLiteral("forwarded\n"));
        QVERIFY2(outputs[1].startsWith("primary\nreceived "), qPrintable(outputs[1]));
        QVERIFY(outputs[1].contains(files.filePath("a.txt")));
        QCOMPARE(first.exitCode(), 0);
        QCOMPARE(second.exitCode(), 0);
    }

    void theSocketRefusesWhatItShouldNotTake_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("limit");
        QTest::addColumn<QByteArray>("answer"); // empty: dropped without an answer
        // FILE is replaced by the path of a real file in the test. The rows come in two kinds: a
        // message that breaks a limit is dropped in silence, while one that arrives whole but has
        // bad content is answered with "ok" false.
        QTest::newRow("valid") << QByteArray("{\"paths\":[\"FILE\"]}\n") << ""
                               << QByteArray("{\"ok\":true}\n");
        // 300 bytes exceed the 256 that the test allows.
        QTest::newRow("oversize") << QByteArray(300, ' ') << "size" << QByteArray();
        // The message has no closing line break, so the server keeps waiting for the rest until
        // the 300 ms run out.
        QTest::newRow("slow") << QByteArray("{\"paths\":") << "time" << QByteArray();
        QTest::newRow("another user")
            << QByteArray("{\"paths\":[\"FILE\"]}\n") << "uid" << QByteArray();
        QTest::newRow("relative path")
            << QByteArray("{\"paths\":[\"a.txt\"]}\n") << "" << QByteArray("{\"ok\":false}\n");
        QTest::newRow("a NUL inside a path") << QByteArray("{\"paths\":[\"FILE\\u0000x\"]}\n") << ""
                                             << QByteArray("{\"ok\":false}\n");
        QTest::newRow("not an object")
            << QByteArray("[1]\n") << "" << QByteArray("{\"ok\":false}\n");
        // The argument parser skips a web link and carries on, but over the socket the same link
        // gets the message refused.
        QTest::newRow("a web link")
            << QByteArray("{\"links\":[\"https://x\"]}\n") << "" << QByteArray("{\"ok\":false}\n");
    }

    void theSocketRefusesWhatItShouldNotTake()
    {
        QFETCH(QByteArray, message);
        QFETCH(QString, limit);
        QFETCH(QByteArray, answer);
        QTemporaryDir runtime;
        QTemporaryDir files;
        touch(files.filePath("a.txt"));
        message.replace("FILE", QFile::encodeName(files.filePath("a.txt")));

        SingleInstanceOptions options;
        options.maxMessageBytes = 256;
        options.messageTimeout = std::chrono::milliseconds(300);
        // Only "uid" changes the setup; "size" and "time" merely name limits that are set for
        // every row. Reporting a user id one above our own stands in for a second user, which a
        // test could not easily provide.
        if (limit == "uid")
            options.peerUid = [](qintptr) { return std::optional<uid_t>(::getuid() + 1); };
        SingleInstanceServer server(options);
        QVERIFY(server.listen(runtime.filePath(kSocket)));
        QSignalSpy spy(&server, &SingleInstanceServer::requestReceived);

        auto socket = connectTo(runtime.filePath(kSocket));
        QVERIFY(socket);
        socket->write(message);
        // The server ends the connection in every row, answered or not. Bytes that arrived before
        // the disconnect can still be read afterwards.
        QVERIFY(waitDisconnected(*socket));
        QCOMPARE(socket->readAll(), answer);
        // A request is announced only for the message that was accepted; a refused one must not
        // reach the application in any form.
        QCOMPARE(spy.count(), answer == "{\"ok\":true}\n" ? 1 : 0);
        QTRY_COMPARE(server.connectionCount(), 0);
    }

    void onlyAFewConnectionsAtOnce()
    {
        QTemporaryDir runtime;
        SingleInstanceOptions options;
        options.maxConnections = 2;
        SingleInstanceServer server(options);
        QVERIFY(server.listen(runtime.filePath(kSocket)));
        auto first = connectTo(runtime.filePath(kSocket));
        auto second = connectTo(runtime.filePath(kSocket));
        QVERIFY(first && second);
        // A client can count as connected before the server's event loop has accepted it, so the
        // count is polled.
        QTRY_COMPARE(server.connectionCount(), 2);
        // The surplus client may never be seen as connected, or may connect and then be dropped;
        // both count as refused. The two earlier connections must survive it.
        auto third = connectTo(runtime.filePath(kSocket));
        if (third)
            QVERIFY(waitDisconnected(*third));
        QCOMPARE(first->state(), QLocalSocket::ConnectedState);
        QCOMPARE(server.connectionCount(), 2);
    }

    void deepLinksReachTheLibrary()
    {
        QTemporaryDir runtime;
        QTemporaryDir data;
        TestHost host(TestHost::Root::atLaunch, dataOptions(data));
        auto claim = claimSingleInstance(runtime.path(), {});
        QCOMPARE(claim.outcome, SingleInstanceClaim::Outcome::primary);
        // Ownership moves to the delegate, which from here on receives the requests of later
        // starts; claim.server is null afterwards.
        host.delegate->adoptInstanceServer(std::move(claim.server));

        // No launch link: null.
        QVERIFY(host.call("paxlume/app_links", "getInitialLink").isNull());
        const QString launchLink = "paxlume://auth-callback?code=first";
        // The braces hold the paths, here none, and then the links. With false the link becomes
        // the initial one and does not show up among the events below; the calls with true feed
        // the event stream.
        host.delegate->handleLaunchRequest({{}, {launchLink}}, false);
        QCOMPARE(host.call("paxlume/app_links", "getInitialLink").toString(), launchLink);

        // Held until the library listens, the newest ones only.
        QVariantList held;
        // Sends four links more than can be held, so the first four fall out. If the limit were 8,
        // links 0 to 11 would go in and 4 to 11 would remain.
        for (int i = 0; i < AppLinks::kMaxHeldLinks + 4; ++i) {
            const QString link = QStringLiteral("paxlume://auth-callback?n=%1").arg(i);
            host.delegate->handleLaunchRequest({{}, {link}}, true);
            if (i >= 4)
                held.append(link);
        }
        const QString early = "paxlume://auth-callback#access_token=early";
        host.delegate->handleLaunchRequest({{}, {early}}, true);
        // The early link is one more over the limit, so it pushes out the oldest that was left,
        // number 4, and takes the last place.
        held.removeFirst();
        held.append(early);
        EventRecorder recorder(host.library, "paxlume/app_link_events");
        QTRY_COMPARE(recorder.events, held);
        // Cleared so that the last comparison sees only what the second start delivers.
        recorder.events.clear();

        // A second start's link, exact text.
        const QString later = "paxlume://auth-callback?code=a%20b&state=x#frag";
        // The escaped space, the second parameter and the fragment would each show if the link
        // were decoded or cut on its way through the child, the socket and the channel.
        Start start(runtime.path(), {later});
        QVERIFY(start.finished());
        QCOMPARE(start.process.exitCode(), 0);
        QTRY_COMPARE(recorder.events, QVariantList({later}));
    }

    void aChosenDeviceGetsTheSecondStartsFilesQueued()
    {
        QTemporaryDir runtime;
        QTemporaryDir files;
        touch(files.filePath("Album/1.jpg"));
        touch(files.filePath("Album/2.jpg"));
        QTemporaryDir data;
        TestHost host(TestHost::Root::atLaunch, dataOptions(data));
        auto claim = claimSingleInstance(runtime.path(), {});
        host.delegate->adoptInstanceServer(std::move(claim.server));
        // The library has published its devices.
        const QVariantMap phone {{"deviceId", "phone-1"}, {"displayName", "Phone"},
            {"platform", "Android"}, {"isConnected", true}, {"isReachable", true}};
        // The devices are published before the start, so that the panel has a row for the phone
        // when it opens.
        host.call("paxlume/share_panel", "updateFinderShareTargets",
            QVariantMap {{"isOnboarded", true}, {"targets", QVariantList {phone}}});

        // The folder travels as a single path, and the panel shows it as one item. Its two files
        // appear only in the queue that is read at the end.
        Start start(runtime.path(), {files.filePath("Album")});
        QVERIFY(start.finished());
        QCOMPARE(start.process.exitCode(), 0);
        QTRY_VERIFY(host.delegate->shareFlow().panel());
        auto *panel = host.delegate->shareFlow().panel();
        QCOMPARE(panel->title(), "Album");
        QCOMPARE(panel->subtitle(), "Folder");
        QCOMPARE(panel->targetRows().size(), 1);

        EventRecorder pending(host.library, "paxlume/file_ingress_events");
        // The channel needs a listener before the device is chosen, or the "pending" event could
        // be sent with nobody to hear it.
        QTRY_VERIFY(host.delegate->channels().sink("paxlume/file_ingress_events"));
        panel->handleTargetSelection("phone-1");
        QTRY_COMPARE(pending.events, QVariantList({"pending"}));
        // The panel goes away after the choice, so the pointer taken above must not be used from
        // here on.
        QTRY_VERIFY(!host.delegate->shareFlow().panel());
        // Sending to a device leaves the main window hidden, unlike "Open Paxlume" in the next
        // test.
        QVERIFY(!host.window().isVisible());

        const auto entries
            = host.call("paxlume/file_ingress", "consumePendingShareDispatches").toList();
        QCOMPARE(entries.size(), 2);
        const auto first = entries[0].toMap();
        // The path keeps the name of the chosen folder, so the receiver can tell that both files
        // belong to "Album".
        QCOMPARE(first.value("relativePath").toString(), "Album/1.jpg");
        QCOMPARE(first.value("targetDeviceId").toString(), "phone-1");
        // Both files carry the same batch id, which ties them together as one choice.
        QCOMPARE(first.value("batchId"), entries[1].toMap().value("batchId"));
        // Reading the queue also empties it, so a second call returns nothing and no file is sent
        // twice.
        QVERIFY(
            host.call("paxlume/file_ingress", "consumePendingShareDispatches").toList().isEmpty());
    }

    void aSecondStartsFilesOpenTheSharePanel()
    {
        QTemporaryDir runtime;
        QTemporaryDir files;
        touch(files.filePath("photo.jpg"));
        QTemporaryDir data;
        TestHost host(TestHost::Root::atLaunch, dataOptions(data));
        auto claim = claimSingleInstance(runtime.path(), {});
        host.delegate->adoptInstanceServer(std::move(claim.server));

        Start start(runtime.path(), {files.filePath("photo.jpg")});
        QVERIFY(start.finished());
        QCOMPARE(start.process.exitCode(), 0);
        QTRY_VERIFY(host.delegate->shareFlow().panel());
        QCOMPARE(host.delegate->shareFlow().panel()->title(), "photo.jpg");

        // "Open Paxlume": the drafts queue gets the file, the library hears "pending".
        EventRecorder pending(host.library, "paxlume/file_ingress_events");
        QTRY_VERIFY(host.delegate->channels().sink("paxlume/file_ingress_events"));
        host.delegate->shareFlow().panel()->handleOpenApp();
        QTRY_COMPARE(pending.events, QVariantList({"pending"}));
        // No device was chosen, so the file is read with consumePendingShares and not with the
        // call for dispatches, whose entries name a target device.
        const auto entries = host.call("paxlume/file_ingress", "consumePendingShares").toList();
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries[0].toMap().value("sourcePath").toString(), files.filePath("photo.jpg"));
        // The window may still be waiting to be presented at this point, so either state is
        // accepted.
        QVERIFY(host.delegate->isWindowPresentationPending() || host.window().isVisible());

        // A plain second start asks for the window.
        host.delegate->hideMainWindow();
        // Without the hide just above, the last check could pass on the window that "Open Paxlume"
        // had already brought up.
        Start plain(runtime.path(), {});
        QVERIFY(plain.finished());
        QCOMPARE(plain.process.exitCode(), 0);
        QTRY_VERIFY(host.window().isVisible());
    }
};

QTEST_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
