// "Send with Paxlume" from the files handed over to the share panel and into the queues, with
// the library's side of "paxlume/share_panel" on a real channel link and real queue folders.

#include "channels/messenger.h"
#include "core/async/later.h"
#include "host/share/finder_share_flow.h"
#include "support/async_test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace paxlume;
using namespace paxlume::host;

namespace {

// Both directions use this one name: the flow asks the library for targets on it, and the library
// pushes targets back on it. The two handlers in FlowBed must be registered under the same string
// or calls find no receiver.
const QString kSharePanel = QStringLiteral("paxlume/share_panel");

// Fills in all five keys, so a test that needs an entry with a key left out has to write the map
// by hand.
QVariantMap targetMap(
    const QString &id, const QString &name, const QString &platform, bool connected, bool reachable)
{
    return {{"deviceId", id}, {"displayName", name}, {"platform", platform},
        {"isConnected", connected}, {"isReachable", reachable}};
}

// isOnboarded is fixed to true here; tests for a false or absent value build the map themselves.
QVariantMap snapshotMap(const QVariantList &targets)
{
    return {{"isOnboarded", true}, {"targets", targets}};
}

// The flow with recording hosts; the library answers "getFinderShareTargets" as told.
struct FlowBed {
    // With none the library replies notImplemented, as if it had no such method; with error the
    // method exists but fails.
    enum class Answer { snapshot, error, none };

    explicit FlowBed(Answer answer = Answer::snapshot, QVariantMap snapshot = {})
        : queues(dir.filePath("data"))
    {
        library = link.library();
        library.setMethodHandler(
            kSharePanel, [this, answer, snapshot](MethodCall call, MethodReply reply) {
                // Counted before the method name is looked at, so a call to any other method on
                // this channel would raise the count too.
                ++targetRequests;
                if (call.method != "getFinderShareTargets" || answer == Answer::none) {
                    reply.notImplemented();
                } else if (answer == Answer::error) {
                    reply.error("boom", "library failed");
                } else {
                    reply.success(snapshot);
                }
            });
        FinderShareFlow::Host host;
        // The lambda reads the member at call time, so a test can switch the channels off or on
        // after the bed is built. Capturing this also means a bed must stay where it was
        // constructed.
        host.channelsConfigured = [this] { return channelsConfigured; };
        // Counts the call and configures nothing; the channels become ready when a test sets
        // channelsConfigured itself.
        host.configureChannelsWhenReady = [this] { ++configureCalls; };
        host.requestTargets
            = [this] { return link.host().invokeMethod(kSharePanel, "getFinderShareTargets"); };
        host.dropPendingWindowPresentation = [this] { ++droppedWindowRequests; };
        host.notifyPendingFileIngress = [this](bool open) { pending.append(open); };
        host.alert = [this](const QString &title, const QString &message) {
            alerts.append(title + ": " + message);
        };
        host.anchorFor = [](const QList<QUrl> &) {
            return FinderShareAnchor {QRectF(100, 100, 48, 48), FinderShareEdge::maxX};
        };
        host.screens = [] {
            return ScreenLayout {{{QRectF(0, 0, 1280, 1024), QRectF(0, 0, 1280, 1024)}}, {}};
        };
        // The copy has to be taken before the move below, as retryInterval() builds its new flow
        // from it.
        flowHost = host;
        flow = std::make_unique<FinderShareFlow>(queues, std::move(host));
        // The flow puts its methods into the table, and the handler below dispatches the library's
        // calls to them. This is the way a push() reaches the flow.
        flow->addMethods(table);
        link.host().setMethodHandler(kSharePanel,
            [this](MethodCall call, MethodReply reply) { table.dispatch(call, std::move(reply)); });
    }

    // A target request still on its way is answered, so no coroutine outlives the bed.
    ~FlowBed()
    {
        // Members are destroyed after this body, so the flow ends and the posted work runs while
        // the link, the handlers and the counters they write to still exist.
        flow.reset();
        runPostedWork();
    }

    // Creates missing parent folders first, so the name may contain a subfolder. The file is
    // closed when the function returns, so its content is on disk before a caller hands the path
    // to the flow.
    QString file(const QString &name, const QByteArray &content = "data")
    {
        const QString path = dir.filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        return path;
    }

    // Lists file names in the queue's folder below "data". A folder that does not exist gives an
    // empty list, so a queue that was not written to counts as empty.
    QStringList queued(const QString &queue) const
    {
        return QDir(dir.filePath("data/" + queue)).entryList(QDir::Files);
    }

    // Rebuilds the flow with another retry interval.
    void retryInterval(std::chrono::milliseconds interval)
    {
        // Works on a copy so that flowHost keeps its original values. The old flow is replaced
        // together with whatever request it holds, so call this before sending files.
        auto host = flowHost;
        host.retryInterval = interval;
        flow = std::make_unique<FinderShareFlow>(queues, std::move(host));
    }

    // The library's push, over the link.
    QVariant push(const QVariant &arguments)
    {
        // Waits for the reply, so a test can look at the flow's snapshot and the panel's rows
        // right after the push.
        return test::awaitResult(
            library.invokeMethod(kSharePanel, "updateFinderShareTargets", arguments));
    }

    // Sends `paths` and waits until its panel is shown.
    FinderSharePopoverController *share(const QStringList &paths)
    {
        QList<QUrl> urls;
        for (const auto &path : paths)
            urls.append(QUrl::fromLocalFile(path));
        if (!flow->sendFiles(urls))
            return nullptr;
        // Ends as soon as there is some panel. With an earlier panel still open, that could be the
        // old one, so this helper suits the first share of a bed. A null return means the files
        // were refused or no panel came within five seconds.
        if (!QTest::qWaitFor([this] { return flow->panel() != nullptr; }, 5000))
            return nullptr;
        return flow->panel();
    }

    // Must stay declared before queues: members are initialised in declaration order and the
    // queues take their path from this folder. Being first, it is also destroyed last, after
    // everything that may use its files.
    QTemporaryDir dir;
    PendingShareQueues queues;
    ChannelLink link;
    Messenger library;
    MethodTable table;
    FinderShareFlow::Host flowHost;
    std::unique_ptr<FinderShareFlow> flow;
    bool channelsConfigured = true;
    int targetRequests = 0;
    int configureCalls = 0;
    int droppedWindowRequests = 0;
    // One entry per notification, in order: true when the user opens the app, false when a device
    // was chosen and the window should stay hidden.
    QList<bool> pending;
    QStringList alerts;
};

} // namespace

// Qt Test runs the private slots as tests and feeds a test from the slot with the same name plus
// _data. Tests that drive the flow build their own FlowBed, so queue files and counters do not
// carry over between them.
class TestShareFlow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void loadingEndsWhenTheTargetRequestFails_data()
    {
        QTest::addColumn<int>("answer");
        QTest::newRow("an error") << int(FlowBed::Answer::error);
        QTest::newRow("no handler") << int(FlowBed::Answer::none);
    }

    void loadingEndsWhenTheTargetRequestFails()
    {
        QFETCH(int, answer);
        FlowBed bed {FlowBed::Answer(answer)};
        auto *panel = bed.share({bed.file("a.txt")});
        QVERIFY(panel);
        // The panel is up before the library has answered; waiting for the answer first would hide
        // a slow or failing library from the user as no panel at all.
        QVERIFY(panel->isLoadingTargets());
        QTRY_VERIFY(!panel->isLoadingTargets());
        // A failed request is not repeated: the count stays at one although loading has ended.
        QCOMPARE(bed.targetRequests, 1);
        QVERIFY(panel->targetRows().isEmpty());
        QVERIFY(!bed.flow->cachedSnapshot());
    }

    void choosingADeviceQueuesOneDispatchAndKeepsTheWindowHidden()
    {
        FlowBed bed(FlowBed::Answer::snapshot,
            snapshotMap({targetMap("dev-1", "Phone", "Android", true, true)}));
        auto *panel = bed.share({bed.file("a.txt"), bed.file("b.txt")});
        QVERIFY(panel);
        // The device comes with the library's answer, so choosing it has to wait until loading is
        // over.
        QTRY_VERIFY(!panel->isLoadingTargets());
        QCOMPARE(panel->targetRows().size(), 1);

        panel->handleTargetSelection("dev-1");
        // Two files give one manifest file in the queue. The two entries show up when that
        // manifest is read back below.
        QCOMPARE(bed.queued(PendingShareQueues::kDispatches).size(), 1);
        QVERIFY(bed.queued(PendingShareQueues::kShares).isEmpty());
        QCOMPARE(bed.pending, QList<bool>({false}));
        QVERIFY(bed.alerts.isEmpty());
        QVERIFY(panel->isClosing());
        QTRY_VERIFY(!bed.flow->panel());

        const auto entries
            = bed.queues.consumePendingManifestPayloads(PendingShareQueues::kDispatches);
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries[0].toMap().value("targetDeviceId").toString(), "dev-1");
    }

    void openingInTheAppQueuesDrafts()
    {
        FlowBed bed(FlowBed::Answer::snapshot, snapshotMap({}));
        auto *panel = bed.share({bed.file("a.txt")});
        QVERIFY(panel);
        // Does not wait for the targets, since opening the app needs none of them.
        panel->handleOpenApp();
        QCOMPARE(bed.queued(PendingShareQueues::kShares).size(), 1);
        QCOMPARE(bed.pending, QList<bool>({true}));
        QTRY_VERIFY(!bed.flow->panel());
    }

    void anEmptyFolderForADeviceShowsBothAlertsAndQueuesNothing()
    {
        FlowBed bed(FlowBed::Answer::snapshot,
            snapshotMap({targetMap("dev-1", "Phone", "Android", true, true)}));
        QDir(bed.dir.path()).mkdir("empty");
        auto *panel = bed.share({bed.dir.filePath("empty")});
        QVERIFY(panel);
        QTRY_VERIFY(!panel->isLoadingTargets());
        panel->handleTargetSelection("dev-1");
        const QString message = "Only files or folders containing files can be sent.";
        // One failure raises two alerts with the same message, and the comparison fixes their
        // order: the queueing failure first, then the preparing one.
        QCOMPARE(bed.alerts,
            QStringList(
                {"Unable to queue share: " + message, "Unable to prepare share: " + message}));
        QVERIFY(bed.queued(PendingShareQueues::kDispatches).isEmpty());
        QVERIFY(bed.queued(PendingShareQueues::kShares).isEmpty());
        QVERIFY(bed.pending.isEmpty());
        // The panel stays open.
        QVERIFY(!panel->isClosing());
    }

    void pushedTargetsAreReadStrictly()
    {
        FlowBed bed(FlowBed::Answer::none);
        auto *panel = bed.share({bed.file("a.txt")});
        QVERIFY(panel);
        // Lets the unanswered request end before the pushes start, so that the rows checked below
        // come from the pushes.
        QTRY_VERIFY(!panel->isLoadingTargets());

        // Of the four entries, "b" is dropped for its empty name and "c" for its absent flags. "a"
        // stays despite an empty platform, and "d" stays because its flags are present, though
        // false. Bad entries do not make the snapshot itself invalid.
        bed.push(snapshotMap({
            targetMap("a", "Phone", "", false, true),
            targetMap("b", "", "Linux", true, true),
            QVariantMap {{"deviceId", "c"}, {"displayName", "No flags"}, {"platform", "iOS"}},
            targetMap("d", "Laptop", "Linux", false, false),
        }));
        QVERIFY(bed.flow->cachedSnapshot());
        QStringList ids;
        for (const auto &row : panel->targetRows())
            ids.append(row.toMap().value("deviceId").toString());
        QCOMPARE(ids, QStringList({"a", "d"}));

        // Without isOnboarded the snapshot is not valid: no targets at all.
        bed.push(
            QVariantMap {{"targets", QVariantList {targetMap("a", "Phone", "", false, true)}}});
        // An invalid push clears what an earlier valid one left, both in the flow and in the open
        // panel.
        QVERIFY(!bed.flow->cachedSnapshot());
        QVERIFY(panel->targetRows().isEmpty());
        // A target list holding something else reads as empty.
        bed.push(QVariantMap {{"isOnboarded", false}, {"targets", QVariantList {1, 2}}});
        // A false isOnboarded is still a valid value; it is the absent key above that spoils a
        // snapshot.
        QVERIFY(bed.flow->cachedSnapshot());
        QVERIFY(bed.flow->cachedSnapshot()->targets.isEmpty());
    }

    void twoRequestsBeforeTheChannelsGiveOnePanelForTheSecond()
    {
        FlowBed bed;
        bed.channelsConfigured = false;
        const QString first = bed.file("first.txt");
        const QString second = bed.file("second.txt");
        QVERIFY(bed.flow->sendFiles({QUrl::fromLocalFile(first)}));
        QVERIFY(bed.flow->sendFiles({QUrl::fromLocalFile(second)}));
        QTRY_VERIFY(bed.flow->hasPendingRequest());
        // Runs what both sends have posted, so the missing panel below is due to the channels and
        // not to work that has yet to run.
        runPostedWork();
        QVERIFY(!bed.flow->panel());

        bed.channelsConfigured = true;
        // Zero is the number of the first attempt. The panel is checked without waiting, so the
        // attempt has to present it before returning.
        bed.flow->attemptPendingFinderSharePresentation(0);
        QVERIFY(bed.flow->panel());
        QCOMPARE(bed.flow->panel()->title(), "second.txt");
        QVERIFY(!bed.flow->hasPendingRequest());
        // The retry chains end at their next attempt.
        QTest::qWait(300);
        QCOMPARE(bed.flow->panel()->title(), "second.txt");
    }

    void aRequestOutlivesItsRetriesAndIsShownAtConfiguration()
    {
        FlowBed bed;
        // A short interval lets the whole chain of retries run out quickly. It must be set before
        // the files are sent, as it replaces the flow.
        bed.retryInterval(std::chrono::milliseconds(1));
        bed.channelsConfigured = false;
        // Has to be announced before the warning is printed. Qt Test also fails the test if the
        // warning does not come, so this checks the timeout message as well.
        QTest::ignoreMessage(QtWarningMsg,
            "Paxlume share panel timed out waiting for the application library's channels.");
        QVERIFY(bed.flow->sendFiles({QUrl::fromLocalFile(bed.file("a.txt"))}));
        // Attempts are numbered from 0 up to and including the last one, which makes one more call
        // than the constant says.
        QTRY_COMPARE(bed.configureCalls, FinderShareFlow::kLastPresentationAttempt + 1);
        // Fifty intervals of 1 ms: a chain that kept going would raise the count in this time.
        QTest::qWait(50);
        QCOMPARE(bed.configureCalls, FinderShareFlow::kLastPresentationAttempt + 1);
        QVERIFY(bed.flow->hasPendingRequest());
        QVERIFY(!bed.flow->panel());

        bed.channelsConfigured = true;
        bed.flow->attemptPendingFinderSharePresentation(0);
        QVERIFY(bed.flow->panel());
    }

    void aRequestWithoutFilesShowsNothing()
    {
        FlowBed bed;
        // A web address is not a local file, so nothing is left to send and the call reports
        // false.
        QVERIFY(!bed.flow->sendFiles({QUrl("https://example.com/a.txt")}));
        runPostedWork();
        QVERIFY(!bed.flow->hasPendingRequest());
        QVERIFY(!bed.flow->panel());
    }

    void aNewPanelClosesTheOldOneAndOnlyItsOwnCloseDropsIt()
    {
        FlowBed bed;
        auto *first = bed.share({bed.file("a.txt")});
        QVERIFY(first);
        // Turns null when the first controller is destroyed; the raw pointer does not, so it is
        // used below for comparing addresses alone.
        QPointer<FinderSharePopoverController> firstGuard(first);
        // Sends directly, as share() could return at once with the first panel, which is still
        // open.
        QVERIFY(bed.flow->sendFiles({QUrl::fromLocalFile(bed.file("b.txt"))}));
        QTRY_VERIFY(bed.flow->panel() && bed.flow->panel() != first);
        auto *second = bed.flow->panel();
        QTRY_VERIFY(!firstGuard);
        // The first panel has finished closing by now. If its close cleared the flow's panel
        // without checking whose close it was, the second one would be gone here.
        QCOMPARE(bed.flow->panel(), second);
    }

    // Names are a small notation: a trailing slash makes a folder and ":1500" a file of 1500
    // bytes, while a plain name is an empty file. Sizes use steps of 1000, so 1500 bytes read as
    // 1.5 kB, and an empty file shows its kind without a size.
    void summaries_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("three files")
            << QStringList({"a.txt", "b.txt", "c.txt"}) << "3 items selected"
            << "Preparing files to send";
        QTest::newRow("a folder") << QStringList({"Photos/"}) << "Photos"
                                  << "Folder";
        QTest::newRow("an empty file") << QStringList({"empty.txt"}) << "empty.txt"
                                       << "plain text document";
        QTest::newRow("a text file") << QStringList({"notes.txt:1500"}) << "notes.txt"
                                     << QStringLiteral("plain text document · 1.5 kB");
        // No description is known for this extension, so the kind is the extension itself in
        // capitals.
        QTest::newRow("an unknown kind")
            << QStringList({"data.qqz:5"}) << "data.qqz" << QStringLiteral("QQZ · 5 bytes");
        QTest::newRow("no extension") << QStringList({"zzqq"}) << "zzqq"
                                      << "File";
    }

    void summaries()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QTemporaryDir dir;
        QList<QUrl> urls;
        for (const auto &name : names) {
            const auto parts = name.split(':');
            const QString path = dir.filePath(parts[0]);
            if (parts[0].endsWith('/')) {
                QDir().mkpath(path);
            } else {
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly));
                // Without a ":size" part the default "0" gives an empty file. The file closes at
                // the end of this block, so the full size is on disk before the summary is made.
                file.write(QByteArray(parts.value(1, "0").toInt(), 'x'));
            }
            // cleanPath removes the slash after "Photos/"; with it kept, the URL would end in an
            // empty file name.
            urls.append(QUrl::fromLocalFile(QDir::cleanPath(path)));
        }
        const auto summary = finderSharePreviewSummary(urls);
        QCOMPARE(summary.title, title);
        QCOMPARE(summary.subtitle, subtitle);
        // Exactly one item has a preview path, a folder included; several items have none.
        QCOMPARE(summary.previewPath.has_value(), names.size() == 1);
    }
};

QTEST_MAIN(TestShareFlow)
#include "tst_share_flow.moc"
