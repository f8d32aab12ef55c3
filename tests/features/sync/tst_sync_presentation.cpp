// The sync section's logic over fake repositories and manual time: grouping and the derived
// values of the state, the notifier's merging and actions, the target picker's content and its
// one choice, and the page controller (error toasts, native shares, staging, nearby tick).

#include "app/paxlume_app_state.h"
#include "features/sync/presentation/sync_notifier.h"
#include "features/sync/presentation/sync_page_controller.h"
#include "features/sync/presentation/sync_target_picker.h"
#include "features/sync/presentation/sync_texts.h"
#include "features/sync/sync_fixture.h"

#include "core/async/later.h"
#include "core/async/scheduler.h"
#include "support/async_test_support.h"

#include <QTest>

#include <memory>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// Supplies the onboarding repository that the app state's dependencies ask for; it reports a
// default snapshot and its stream stays silent.
class StillOnboarding final : public OnboardingRepository {
public:
    Stream<OnboardingSnapshot> watchOnboarding() const override { return updates.stream(); }
    OnboardingSnapshot currentOnboarding() const override { return {}; }
    QCoro::Task<void> completeOnboarding(QString) override { co_return; }
    Broadcaster<OnboardingSnapshot> updates;
};

// Claims to have state, so that the app state has a navigator to call, and counts selections of
// the sync section; the other calls do nothing.
class SectionRecorder final : public RootNavigator {
public:
    bool hasState() const override { return true; }
    bool canPop() const override { return false; }
    void popToFirst() override { }
    void selectSyncSection() override { ++syncSelections; }
    void selectSettingsSection() override { }
    QCoro::Task<void> refreshDiscovery() override { co_return; }
    QCoro::Task<void> pushSignInPage(std::optional<QString>, QString) override { co_return; }
    int syncSelections = 0;
};

// Runs the posted work once and then demands that the flow has ended, so gates it waits on must be
// released beforehand. A failed check returns from this helper, not from the test that called it.
template <typename T>
void finish(const std::shared_ptr<Outcome<T>> &outcome)
{
    runPostedWork();
    QVERIFY(outcome->done);
    if (outcome->failed())
        QFAIL(qPrintable(outcome->failureText()));
}

} // namespace

// Tests share nothing: each builds its own state or fixture. A slot ending in _data fills the
// table for the slot of the same name, which then runs once per row.
class TstSyncPresentation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // --- State: grouping and bundle values ---

    void draftBundles_data()
    {
        // The columns after bundles describe the first bundle, and - stands for an absent value.
        QTest::addColumn<QStringList>("batchIds");
        QTest::addColumn<QStringList>("relativePaths");
        QTest::addColumn<int>("bundles");
        QTest::addColumn<QString>("batchId");
        QTest::addColumn<bool>("isBatch");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("title");

        // Grouping trims the ids, so both drafts share a bundle. The bundle's batch id is
        // stricter: the later id, as written, has to equal the first one trimmed, and "x " does
        // not equal "x". Without a batch the title is the first file's name.
        QTest::newRow("x and x+space: one bundle, no batch")
            << QStringList {"x", "x "} << QStringList {"-", "-"} << 1 << "-" << false << "-"
            << "d0.txt";
        // The same pair in the other order: " x" trims to "x", which equals the second id as
        // written, so this is a batch titled by its count.
        QTest::newRow("space+x and x: a batch x")
            << QStringList {" x", "x"} << QStringList {"-", "-"} << 1 << "x" << true << "-"
            << "2 files";
        // A path's first part is its folder whichever slash follows it, so drafts from different
        // platforms can still agree.
        QTest::newRow("both separators: Photos")
            << QStringList {"b", "b"} << QStringList {"Photos/a.jpg", "Photos\\b.jpg"} << 1 << "b"
            << true << "Photos"
            << "Photos";
        // Disagreeing folders cost the bundle its folder name but not its batch, so the title
        // falls back to the count.
        QTest::newRow("two folders: no folder")
            << QStringList {"b", "b"} << QStringList {"Photos/a.jpg", "Docs/b.txt"} << 1 << "b"
            << true << "-"
            << "2 files";
        // Empty and absent paths have no say in the folder: the one path left, trimmed, names it
        // for three files.
        QTest::newRow("trimmed paths, blanks skipped")
            << QStringList {"b", "b", "b"} << QStringList {" Photos/a", "", "-"} << 1 << "b" << true
            << "Photos"
            << "Photos";
        // A batch id of blanks counts as none, so the second draft gets a bundle of its own.
        QTest::newRow("no batch ids: one bundle each")
            << QStringList {"-", " "} << QStringList {"-", "-"} << 2 << "-" << false << "-"
            << "d0.txt";
        // The lone draft keeps its batch id b, yet a bundle of one is not a batch and takes the
        // file's name as title.
        QTest::newRow("a later draft without the id")
            << QStringList {"b", "-"} << QStringList {"-", "-"} << 2 << "b" << false << "-"
            << "d0.txt";
    }
    void draftBundles()
    {
        QFETCH(QStringList, batchIds);
        QFETCH(QStringList, relativePaths);
        QFETCH(int, bundles);
        QFETCH(QString, batchId);
        QFETCH(bool, isBatch);
        QFETCH(QString, folder);
        QFETCH(QString, title);

        SyncState state;
        // Ids run d0, d1 and so on, which is where the expected title d0.txt comes from.
        for (int i = 0; i < batchIds.size(); ++i)
            state.drafts.append(draft(QStringLiteral("d%1").arg(i), batchIds[i], relativePaths[i]));
        const QList<SyncDraftBundle> groups = state.visibleDraftBundles();
        QCOMPARE(groups.size(), bundles);
        const SyncDraftBundle &first = groups.first();
        QCOMPARE(first.batchId(), opt(batchId));
        QCOMPARE(first.isBatch(), isBatch);
        QCOMPARE(first.folderName(), opt(folder));
        QCOMPARE(first.title(), title);
    }

    void incomingGroupsKeepFirstSeenOrder()
    {
        SyncState state;
        // The ungrouped t4 sits between members of b1: t3 still joins the first group, and t4
        // keeps second place because groups are ordered by their first member. The third b1 file
        // has 50 bytes, so the total is 100 + 100 + 50 = 250.
        state.transfers = {incoming("t1", " b1 "), incoming("t2", " b1 "), incoming("t4"),
            incoming("t3", " b1 ", TransferPhase::waitingForAccept, 50)};
        // An outgoing record must not turn into an approval, so the count below stays 2.
        state.transfers.append(outgoing("o1", "d1", TransferPhase::sending));
        const QList<SyncIncomingApproval> approvals = state.incomingApprovals();
        QCOMPARE(approvals.size(), 2);
        QCOMPARE(approvals[0].transferIds(), (QStringList {"t1", "t2", "t3"}));
        QCOMPARE(approvals[0].batchId(), std::nullopt); // " b1 " differs from "b1" untrimmed
        QCOMPARE(approvals[0].totalBytes(), qint64(250));
        QCOMPARE(approvals[1].transferIds(), QStringList {"t4"});
        // The key trims the id even where batchId() is absent, which is why the three files stay
        // together. Without a batch id the key is built from the transfer's own id.
        QCOMPARE(syncGroupKey(QStringLiteral(" b1 "), QStringLiteral("t1")), "batch:b1");
        QCOMPARE(syncGroupKey(std::nullopt, QStringLiteral("t4")), "single:t4");
        QCOMPARE(approvals[1].sourceLabel(), "Pixel");
    }

    void oneRecordMovedOnEndsTheApproval()
    {
        SyncState state;
        // t1 and t3 still wait, but t2 has moved on, so the group as a whole is no longer offered
        // for approval.
        state.transfers = {incoming("t1", "b"), incoming("t2", "b", TransferPhase::preparing),
            incoming("t3", "b")};
        QVERIFY(state.incomingApprovals().isEmpty());
    }

    void draftVisibility_data()
    {
        QTest::addColumn<TransferPhase>("phase");
        QTest::addColumn<bool>("visible");
        // A draft is hidden while a transfer of it is under way and comes back once that transfer
        // has failed, been rejected or been saved.
        QTest::newRow("sending: hidden") << TransferPhase::sending << false;
        QTest::newRow("offered: hidden") << TransferPhase::offered << false;
        QTest::newRow("failed: shown") << TransferPhase::failed << true;
        QTest::newRow("rejected: shown") << TransferPhase::rejected << true;
        QTest::newRow("saved: shown") << TransferPhase::saved << true;
    }
    void draftVisibility()
    {
        QFETCH(TransferPhase, phase);
        QFETCH(bool, visible);
        SyncState state;
        state.drafts = {draft("d1"), draft("d2")};
        // The transfer names d1 alone; d2 has none and stays visible, so the count is 2 or 1 and
        // not 1 or 0.
        state.transfers = {outgoing("o1", "d1", phase)};
        QCOMPARE(state.visibleDrafts().size(), visible ? 2 : 1);
    }

    void pendingNativeShareBundle()
    {
        SyncState state;
        const auto native = LocalShareIngress::nativeShare;
        // The manual m1 comes first, so finding n1 and n2 shows that the search goes by ingress
        // and not by position.
        state.drafts
            = {draft("m1"), draft("n1", "s", "-", 1, native), draft("n2", "s", "-", 1, native)};
        QCOMPARE(state.pendingNativeShareBundle()->draftIds(), (QStringList {"n1", "n2"}));
        QCOMPARE(
            pendingNativeShareKey(state.pendingNativeShareBundle()->pendingShare()), "batch:s");

        // Every native draft under way: none.
        state.transfers = {outgoing("o1", "n1", TransferPhase::sending),
            outgoing("o2", "n2", TransferPhase::offered)};
        // m1 is still visible at this point, but a manual draft does not make a pending native
        // share.
        QVERIFY(!state.pendingNativeShareBundle());
    }

    void freshness_data()
    {
        QTest::addColumn<qint64>("lastSeenAtMs");
        QTest::addColumn<bool>("fresh");
        // The limit is inclusive: an age of exactly 45,000 ms is fresh and one millisecond more is
        // not.
        QTest::newRow("45,000 ms ago") << kNow - 45'000 << true;
        QTest::newRow("45,001 ms ago") << kNow - 45'001 << false;
        // Zero and negative times mean no sighting time is known; such peers count as fresh
        // instead of as extremely old.
        QTest::newRow("never (0)") << qint64(0) << true;
        QTest::newRow("negative") << qint64(-5) << true;
    }
    void freshness()
    {
        QFETCH(qint64, lastSeenAtMs);
        QFETCH(bool, fresh);
        ManualClock clock(kNow);
        SyncState state;
        // The peer mine has no known time and so is fresh in each row, but it is paired. A fresh
        // p1 therefore gives two fresh peers and one unpaired, a stale p1 gives one and none.
        state.dashboard.discoveredPeers = {discovered("p1", lastSeenAtMs), discovered("mine", 0)};
        state.dashboard.peers = {paired("mine")};
        QCOMPARE(state.freshDiscoveredPeers(clock).size(), fresh ? 2 : 1);
        QCOMPARE(state.unpairedNearbyPeers(clock).size(), fresh ? 1 : 0);
        // Read at each call.
        clock.advanceMs(100'000);
        // The peer last seen 45,000 ms ago is now 145,000 ms old and drops out although the state
        // was not touched. Those without a known time stay.
        QCOMPARE(state.unpairedNearbyPeers(clock).size(), lastSeenAtMs <= 0 ? 1 : 0);
    }

    // --- Notifier ---

    void notifierMergesTheThreeStreams()
    {
        Fixture f;
        // Set before the notifier is made, so the first three checks show its starting state,
        // filled from the current values without a stream event.
        f.dashboard->current.peers = {paired("p1")};
        f.sync->current.connectedDeviceIds = {"p1"};
        f.transfers->current.drafts = {draft("d1")};
        SyncNotifier &notifier = f.makeNotifier();
        QCOMPARE(notifier.state().dashboard.peers.size(), 1);
        QCOMPARE(notifier.state().snapshot.connectedPeers(), 1);
        QCOMPARE(notifier.state().drafts.size(), 1);

        int published = 0;
        QObject::connect(&notifier, &SyncNotifier::stateChanged, [&] { ++published; });

        // A transfer snapshot: the latest dashboard with it.
        f.transfers->snapshots.add(FileTransferSnapshot {{draft("d1"), draft("d2")}, {}});
        // Delivery happens on a later loop turn, so the state can be checked only after the posted
        // work has run.
        runPostedWork();
        QCOMPARE(notifier.state().drafts.size(), 2);

        // A sync-state snapshot replaces only its own field.
        SyncStateSnapshot none;
        f.sync->states.add(none);
        runPostedWork();
        QCOMPARE(notifier.state().snapshot.connectedPeers(), 0);
        QCOMPARE(notifier.state().drafts.size(), 2);

        // A dashboard snapshot: the latest transfers with it.
        DashboardSnapshot dashboard;
        dashboard.lastError = QStringLiteral("boom");
        // Added to the stream directly, so the fake's current dashboard keeps its old value and
        // lastError can only have come from the event.
        f.dashboard->dashboards.add(dashboard);
        runPostedWork();
        QCOMPARE(notifier.state().dashboard.lastError, QStringLiteral("boom"));
        // The fake's current transfers still hold one draft. Two drafts here show that the
        // notifier kept the last streamed snapshot and did not go back to the repository.
        QCOMPARE(notifier.state().drafts.size(), 2);
        // Three snapshots, one change signal for each.
        QCOMPARE(published, 3);

        notifier.clearError();
        QCOMPARE(f.dashboard->clearErrorCalls, 1);

        // A disposed notifier must stay quiet: the snapshot added next may not raise the count
        // above 3.
        notifier.dispose();
        f.transfers->snapshots.add(FileTransferSnapshot {});
        runPostedWork();
        QCOMPARE(published, 3);
    }

    void rootViewHearsOfNewNativeShares()
    {
        Fixture f;
        SyncNotifier &notifier = f.makeNotifier();
        PaxlumeAppState::Dependencies dependencies {std::make_shared<StillOnboarding>(),
            AppWindowService(Messenger()), {}, {}, {}, nullptr, {}, {}, {}};
        PaxlumeAppState root(std::move(dependencies));
        SectionRecorder sections;
        root.setNavigator(&sections);
        // Connected after the navigator is set and before the first share arrives, so the
        // selection that share causes is counted.
        watchPendingNativeShares(notifier, root);

        const auto native = LocalShareIngress::nativeShare;
        const FileTransferSnapshot pending {{draft("n1", "-", "-", 1, native)}, {}};
        f.publishTransfers(pending);
        f.publishTransfers(pending);
        // The same share published twice selects the section once, because its key is remembered.
        QCOMPARE(sections.syncSelections, 1);
        // Without a batch id the key is made from the draft ids.
        QCOMPARE(root.rememberedShareKey(), QStringLiteral("drafts:n1"));
        // A snapshot without the share clears the remembered key, so the same share counts as new
        // when it returns and the total becomes 2.
        f.publishTransfers({});
        f.publishTransfers(pending);
        QCOMPARE(sections.syncSelections, 2);
    }

    void sendClipboardFromPlatform_data()
    {
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<QStringList>("sent");
        // The text goes out exactly as read, blanks and line end included.
        QTest::newRow("text, untrimmed") << " hi \n" << QStringList {" hi \n"};
        // An empty clipboard and one without text are separate inputs with the same result: no
        // command reaches the repository.
        QTest::newRow("empty") << "" << QStringList {};
        QTest::newRow("none") << "-" << QStringList {};
    }
    void sendClipboardFromPlatform()
    {
        QFETCH(QString, clipboard);
        QFETCH(QStringList, sent);
        Fixture f;
        f.clipboard = opt(clipboard);
        finish(observe(f.makeNotifier().sendClipboardTextFromPlatform()));
        QCOMPARE(f.sync->sent.size(), sent.size());
        if (!sent.isEmpty()) {
            QCOMPARE(f.sync->sent.first().text, sent.first());
            // Sending on the user's request marks the text as manual and not as sensitive.
            QVERIFY(f.sync->sent.first().isManual);
            QVERIFY(!f.sync->sent.first().isSensitive);
        }
    }

    void acceptIsDedupedAndSequential()
    {
        Fixture f;
        SyncNotifier &notifier = f.makeNotifier();
        // Ids are trimmed, blank ones dropped and repeats removed, so three entries lead to a
        // single accept of t1.
        auto once = observe(notifier.acceptIncomingFiles({" t1", "t1", ""}));
        f.transfers->releaseAccept("t1");
        finish(once);
        QCOMPARE(f.transfers->log, (QStringList {"accept:t1", "accepted:t1"}));

        f.transfers->log.clear();
        auto two = observe(notifier.acceptIncomingFiles({"a", "b"}));
        runPostedWork();
        // b must not have started: the accepts run in sequence, and a is held at its gate.
        QCOMPARE(f.transfers->log, QStringList {"accept:a"});
        f.transfers->releaseAccept("a");
        runPostedWork();
        // Releasing a lets it finish and then starts b, which now waits at its own gate, so the
        // flow as a whole is not done.
        QCOMPARE(f.transfers->log, (QStringList {"accept:a", "accepted:a", "accept:b"}));
        QVERIFY(!two->done);
        f.transfers->releaseAccept("b");
        finish(two);
    }

    void rejectsRunTogetherWithRawIds()
    {
        Fixture f;
        // Rejects differ from accepts in two ways. Ids are passed on as given, blank and repeat
        // included, and both commands start before either ends, which the log shows as two reject
        // lines ahead of two rejected lines.
        auto outcome = observe(f.makeNotifier().rejectIncomingFiles({" a", " a"}));
        finish(outcome);
        QCOMPARE(f.transfers->log,
            (QStringList {"reject: a", "reject: a", "rejected: a", "rejected: a"}));
    }

    // --- Target picker ---

    void pickerHeader_data()
    {
        QTest::addColumn<QList<StagedLocalShare>>("drafts");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        // Sizes count in steps of 1024, so 2048 bytes read 2.0 KB.
        QTest::newRow("one draft")
            << QList<StagedLocalShare> {draft("a", "-", "-", 2048)} << "Send a.txt"
            << "2.0 KB ready to send. Large files are prepared after "
               "approval.";
        // Two drafts of the default 100 bytes make the 200 B; the three rows that follow the
        // folder row expect this text too.
        const QString several
            = text("2 files · 200 B total. Each file streams directly when the target accepts it.");
        QTest::newRow("a folder") << QList<StagedLocalShare> {draft("a", "b", "Photos/a"),
            draft("c", "b", "Photos\\c")}
                                  << "Send Photos" << several;
        // A missing batch id on a later draft is tolerated as long as the first draft has one.
        // Compare the row where the first lacks it, which loses the folder title.
        QTest::newRow("a draft without batch id still shares the folder")
            << QList<StagedLocalShare> {draft("a", "b", "Photos/a"), draft("c", "-", "Photos/c")}
            << "Send Photos" << several;
        // The header is stricter than the grouping in the state: "b" and "b " count as different
        // batches here, so the title falls back to the count.
        QTest::newRow("batch ids compared untrimmed")
            << QList<StagedLocalShare> {draft("a", "b", "Photos/a"), draft("c", "b ", "Photos/c")}
            << "Send 2 files" << several;
        QTest::newRow("first without batch id")
            << QList<StagedLocalShare> {draft("a", "-", "Photos/a"), draft("c", "b", "Photos/c")}
            << "Send 2 files" << several;
        // Paths are not trimmed either, so " Photos" and "Photos" are two folders, whereas a draft
        // bundle's folderName() would accept them as one.
        QTest::newRow("relative paths untrimmed")
            << QList<StagedLocalShare> {draft("a", "b", " Photos/a"), draft("c", "b", "Photos/c")}
            << "Send 2 files" << several;
    }
    void pickerHeader()
    {
        QFETCH(QList<StagedLocalShare>, drafts);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        const auto header = syncTargetPickerHeader(drafts);
        QCOMPARE(header.first, title);
        QCOMPARE(header.second, subtitle);
    }

    void pickerCandidates()
    {
        DashboardSnapshot dashboard;
        dashboard.peers = {paired("a"), paired("b"), paired("c"), paired("d")};
        // b is not connected and was seen exactly 45,000 ms before kNow, the last moment at which
        // it counts as reachable.
        dashboard.discoveredPeers = {discovered("b", kNow - 45'000)};
        SyncStateSnapshot sync;
        sync.connectedDeviceIds = {"d", "c"};
        auto content = buildSyncTargetPicker(dashboard, {draft("x")}, sync, kNow);
        QStringList order;
        QList<bool> reachable;
        for (const auto &candidate : content.candidates) {
            order.append(candidate.deviceId);
            reachable.append(candidate.reachable);
        }
        // Connected devices come first, and not in the order of connectedDeviceIds, which lists d
        // before c. Reachability alone does not move a device up: b is reachable and still follows
        // the offline a.
        QCOMPARE(order, (QStringList {"c", "d", "a", "b"}));
        QCOMPARE(reachable, (QList<bool> {true, true, false, true}));
        // One second later b was seen 46,000 ms ago and is offline; it is still the last
        // candidate.
        content = buildSyncTargetPicker(dashboard, {draft("x")}, sync, kNow + 1'000);
        QVERIFY(!content.candidates.last().reachable);
    }

    void pickerSheetAnswers_data()
    {
        QTest::addColumn<QVariant>("result");
        QTest::addColumn<QString>("chosen");
        // The sheet's answer is checked against the candidates again, so an offline or unknown id
        // ends like a dismissal, with nothing chosen.
        QTest::newRow("a reachable device") << QVariant(QStringLiteral("on")) << "on";
        QTest::newRow("an offline device") << QVariant(QStringLiteral("off")) << "-";
        QTest::newRow("an unknown device") << QVariant(QStringLiteral("x")) << "-";
        QTest::newRow("dismissed") << QVariant() << "-";
    }
    void pickerSheetAnswers()
    {
        QFETCH(QVariant, result);
        QFETCH(QString, chosen);
        SyncTargetPickerContent content;
        content.title = QStringLiteral("Send a.txt");
        content.candidates = {{"on", "On", "Linux", true}, {"off", "Off", "Linux", false}};
        QCOMPARE(syncTargetPickerChoice(content, result), opt(chosen));

        const QVariantMap properties = syncTargetPickerSheetProperties(content);
        QCOMPARE(properties["title"].toString(), "Send a.txt");
        const QVariantList rows = properties["rows"].toList();
        QCOMPARE(rows.size(), 2);
        // Offline devices are handed to the sheet with the flag false, not left out, so it can
        // show them as such.
        QCOMPARE(rows[1].toMap()["reachable"].toBool(), false);
    }

    void showPickerSendsToTheChosenDevice()
    {
        Fixture f;
        f.dashboard->current.peers = {paired("p1")};
        f.sync->current.connectedDeviceIds = {"p1"};
        f.transfers->current.drafts = {draft("d1", "b"), draft("d2", "b")};
        auto page = f.makePage();
        // Read when the picker is presented, so it may be set after the page is made and changed
        // between calls.
        f.pickerAnswer = QStringLiteral("p1");
        finish(observe(page->chooseDeviceFor({"d1", "d2"})));
        QCOMPARE(f.pickersShown.size(), 1);
        QCOMPARE(f.pickersShown.first().title, "Send 2 files");
        // Both drafts travel in one send command, not one command per file.
        QCOMPARE(f.transfers->log, QStringList {"send:d1,d2>p1"});

        // Dismissed: nothing sent.
        f.pickerAnswer.reset();
        finish(observe(page->chooseDeviceFor({"d1"})));
        QCOMPARE(f.transfers->log.size(), 1);

        // Nothing to send: no sheet.
        finish(observe(page->chooseDeviceFor({"gone"})));
        // The chosen and the dismissed picker make two. The id gone matches no draft, so that call
        // opens no sheet and shows no message either.
        QCOMPARE(f.pickersShown.size(), 2);
        QVERIFY(f.infos.isEmpty());
    }

    void noPairedDeviceNoSheet()
    {
        Fixture f;
        f.transfers->current.drafts = {draft("d1")};
        auto page = f.makePage();
        finish(observe(page->chooseDeviceFor({"d1"})));
        // With no paired device there is nobody to choose, so a message replaces the sheet.
        QVERIFY(f.pickersShown.isEmpty());
        QCOMPARE(f.infos, QStringList {text(sync_texts::kPairBeforeSending)});

        // The picker function alone says the same.
        f.infos.clear();
        // Called with an empty dashboard and a send function that does nothing, which shows that
        // the message comes from the picker function and not from the page's own check.
        finish(observe(showSyncTargetPicker({}, {draft("d1")}, page->pickerHost(),
            [](QString) -> QCoro::Task<void> { co_return; }, {})));
        QCOMPARE(f.infos, QStringList {text(sync_texts::kPairBeforeSending)});
    }

    // --- Page controller ---

    void errorsAreToastedOnceThenCleared()
    {
        Fixture f;
        f.dashboard->current.lastError = QStringLiteral("Old");
        auto page = f.makePage(); // the baseline: "Old" is not toasted
        // Traced in order: A is toasted; " A " is the same error once trimmed and is skipped; no
        // error resets the memory; A is toasted again; blanks count as no error. That makes two
        // toasts and two calls to clear.
        for (const QString &error : {QStringLiteral("A"), QStringLiteral(" A "), QString(),
                 QStringLiteral("A"), QStringLiteral("  ")}) {
            DashboardSnapshot dashboard;
            // Only the null string leaves lastError absent; the blank one is set as a real value,
            // which covers the other form of no error.
            if (!error.isNull())
                dashboard.lastError = error;
            f.publishDashboard(dashboard);
        }
        QCOMPARE(f.errors, (QStringList {"A", "A"}));
        QCOMPARE(f.dashboard->clearErrorCalls, 2);
    }

    void nativeShareOpensThePickerOncePerKey()
    {
        Fixture f;
        f.dashboard->current.peers = {paired("p1")};
        f.makeNotifier();
        const auto native = LocalShareIngress::nativeShare;
        const FileTransferSnapshot pending {
            {draft("n1", "s", "-", 1, native), draft("n2", "s", "-", 1, native)}, {}};
        auto page = f.makePage();
        // Five snapshots are queued before the posted work runs, so several states with the same
        // share must still lead to one picker.
        for (int i = 0; i < 5; ++i)
            f.transfers->snapshots.add(pending);
        runPostedWork();
        QCOMPARE(f.pickersShown.size(), 1);
        // pickerAnswer is unset, so the picker was dismissed; the key is kept all the same, and
        // publishing the share again does not reopen it.
        QCOMPARE(page->rememberedShareKey(), QStringLiteral("batch:s"));
        f.publishTransfers(pending);
        QCOMPARE(f.pickersShown.size(), 1);

        // Staging local files forgets the key: the next build opens it again.
        f.transfers->stageResult = {draft("m1")};
        finish(observe(page->stageDesktopPaths({"/tmp/m1"})));
        QCOMPARE(f.pickersShown.size(), 2); // the staged file's own picker
        // The share was pending all along; it opens a third picker because staging dropped its
        // key, and the title shows that this one is for n1 and n2.
        f.publishTransfers(pending);
        QCOMPARE(f.pickersShown.size(), 3);
        QCOMPARE(f.pickersShown.last().title, "Send 2 files");
    }

    void nativeSharePickerSkippedWhenThePageWent()
    {
        Fixture f;
        f.dashboard->current.peers = {paired("p1")};
        // Pending before the page exists, so making the page is what would lead to a picker.
        f.transfers->current.drafts = {draft("n1", "-", "-", 1, LocalShareIngress::nativeShare)};
        auto page = f.makePage();
        // The opening waits for a later loop turn. The page is destroyed before that turn, and the
        // work it left behind must then do nothing.
        page.reset();
        runPostedWork();
        QVERIFY(f.pickersShown.isEmpty());
    }

    void stagingWithoutPairedDevice_data()
    {
        QTest::addColumn<int>("staged");
        QTest::addColumn<QStringList>("infos");
        QTest::newRow("one") << 1 << QStringList {text(sync_texts::kFileReadyPairDevice)};
        QTest::newRow("three") << 3 << QStringList {"3 files ready. Pair a device to send them."};
        // Nothing staged means nothing to announce, even though files were chosen.
        QTest::newRow("none") << 0 << QStringList {};
    }
    void stagingWithoutPairedDevice()
    {
        QFETCH(int, staged);
        QFETCH(QStringList, infos);
        Fixture f;
        // The result is set independently of the three chosen paths, so the message is shown to
        // count staged files and not chosen ones.
        for (int i = 0; i < staged; ++i)
            f.transfers->stageResult.append(draft(QStringLiteral("d%1").arg(i)));
        f.filesChosen = {"/a", "", "/b"};
        auto page = f.makePage();
        finish(observe(page->pickDesktopFiles()));
        // The empty path is dropped and the other two are staged in a single call.
        QCOMPARE(f.transfers->stagedPaths, (QList<QStringList> {{"/a", "/b"}}));
        QCOMPARE(f.infos, infos);
        QVERIFY(f.pickersShown.isEmpty());
    }

    void cancelledPanelsDoNothing_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("chosenFolder");
        QTest::newRow("files cancelled") << false << QStringList {} << "-";
        QTest::newRow("only empty paths") << false << QStringList {""} << "-";
        QTest::newRow("folder cancelled") << true << QStringList {} << "-";
        // An empty path is an answer that is present, unlike the cancelled row's absent one, and
        // has to be ignored in the same way.
        QTest::newRow("empty folder path") << true << QStringList {} << "";
    }
    void cancelledPanelsDoNothing()
    {
        QFETCH(bool, folder);
        QFETCH(QStringList, files);
        QFETCH(QString, chosenFolder);
        Fixture f;
        f.filesChosen = files;
        f.folderChosen = opt(chosenFolder);
        auto page = f.makePage();
        finish(observe(folder ? page->pickDesktopFolder() : page->pickDesktopFiles()));
        // Proves that the panel did open, so the empty lists below come from the cancelled answer
        // and not from a flow that stopped early.
        QCOMPARE(f.filePanels, 1);
        QVERIFY(f.transfers->stagedPaths.isEmpty());
        QVERIFY(f.infos.isEmpty());
    }

    void folderIsStagedAndOffered()
    {
        Fixture f;
        f.dashboard->current.peers = {paired("p1")};
        f.folderChosen = QStringLiteral("/home/u/Photos");
        // current.drafts stays empty, so the drafts offered and sent can only come from the result
        // of the staging call.
        f.transfers->stageResult = {draft("a", "b", "Photos/a"), draft("c", "b", "Photos/c")};
        f.pickerAnswer = QStringLiteral("p1");
        auto page = f.makePage();
        finish(observe(page->pickDesktopFolder()));
        // The folder is staged as one path; listing its files is left to the repository.
        QCOMPARE(f.transfers->stagedPaths, (QList<QStringList> {{"/home/u/Photos"}}));
        QCOMPARE(f.pickersShown.size(), 1);
        QCOMPARE(f.pickersShown.first().title, "Send Photos");
        QCOMPARE(f.transfers->log, QStringList {"send:a,c>p1"});
    }

    void removeDraftsOneByOne()
    {
        Fixture f;
        auto page = f.makePage();
        finish(observe(page->removeDrafts({"d1", "d2"})));
        // d1 is gone before the removal of d2 starts; overlapping removals would log both remove
        // lines first.
        QCOMPARE(
            f.transfers->log, (QStringList {"remove:d1", "removed:d1", "remove:d2", "removed:d2"}));
    }

    void cardRows()
    {
        SyncState state;
        // Two files of 1024 bytes give the 2.0 KB in the batch text, while t3 keeps the default
        // 100 bytes.
        state.transfers = {incoming("t1", "b", TransferPhase::waitingForAccept, 1024),
            incoming("t2", "b", TransferPhase::waitingForAccept, 1024), incoming("t3")};
        // Only t1 gets a path, which is enough to name the folder for both files of the batch.
        state.transfers[0].relativePath = QStringLiteral("Photos/a");
        const QList<SyncIncomingApproval> approvals = state.incomingApprovals();
        QVariantMap batch = syncApprovalRow(approvals[0]);
        QCOMPARE(batch["key"].toString(), "sync-inbox-batch-b");
        QCOMPARE(batch["title"].toString(), "Photos");
        QCOMPARE(batch["folderLine"].toString(), "2 files in one folder");
        QCOMPARE(batch["description"].toString(),
            "Pixel wants to send 2 files totaling 2.0 KB to this device.");
        QVariantMap single = syncApprovalRow(approvals[1]);
        QCOMPARE(single["key"].toString(), "sync-inbox-t3");
        QCOMPARE(single["folderLine"].toString(), QString());
        QCOMPARE(single["description"].toString(), "Pixel wants to send 100 B to this device.");

        const auto native = LocalShareIngress::nativeShare;
        // Three forms of the second line: a batch without a folder, a path that adds something to
        // the name, and a path equal to the file name d.txt, which is left out. The grouped drafts
        // have 1 byte each, hence 2 B.
        state.drafts = {draft("a", "g", "-", 1, native), draft("b", "g", "-", 1, native),
            draft("c", "-", "Docs/c.txt"), draft("d", "-", "d.txt")};
        const QList<SyncDraftBundle> bundles = state.visibleDraftBundles();
        QVariantMap grouped = syncDraftRow(bundles[0]);
        QCOMPARE(grouped["key"].toString(), "batch:g");
        QCOMPARE(grouped["secondLine"].toString(), "Grouped selection");
        QCOMPARE(grouped["detailLine"].toString(),
            text("Added via Share · 2 files · 2 B ready to send"));
        QCOMPARE(grouped["removeLabel"].toString(), "Remove all");
        QVariantMap picked = syncDraftRow(bundles[1]);
        QCOMPARE(picked["secondLine"].toString(), "Docs/c.txt");
        QCOMPARE(picked["detailLine"].toString(), text("Picked in Paxlume · 100 B ready to send"));
        QCOMPARE(picked["removeLabel"].toString(), "Remove");
        QCOMPARE(syncDraftRow(bundles[2])["secondLine"].toString(), QString()); // path == name
    }

    // --- Nearby tick ---

    void nearbyStaysWhileAdvertising_data()
    {
        QTest::addColumn<bool>("advertising");
        QTest::newRow("kept fresh") << true;
        QTest::newRow("stopped") << false;
    }
    void nearbyStaysWhileAdvertising()
    {
        QFETCH(bool, advertising);
        Fixture f;
        f.dashboard->current.peers = {paired("p1")};
        // p1 is paired and so not counted among the other nearby devices, which leaves 1. It is
        // not connected, so its reachability in the picker rests on its last-seen time alone.
        f.dashboard->current.discoveredPeers = {discovered("p1", kNow), discovered("other", kNow)};
        auto page = f.makePage();
        QCOMPARE(page->otherNearbyCount(), 1);
        for (int second = 1; second <= 60; ++second) {
            // Last-seen trails the clock by 500 ms at each step. It changes in current alone, so
            // the page can learn of it only by reading the repository again on its tick.
            if (advertising) // the engine moves last-seen on, without a snapshot
                f.dashboard->current.discoveredPeers
                    = {discovered("p1", kNow + second * 1'000 - 500),
                        discovered("other", kNow + second * 1'000 - 500)};
            // Runs the one-second tick, after which the page's state has to reflect the new time
            // and the moved last-seen values.
            f.scheduler.advanceMs(1'000);
            const SyncState &state = page->state();
            const auto content = buildSyncTargetPicker(
                state.dashboard, {draft("x")}, state.snapshot, f.scheduler.clock().nowMs());
            // Without new sightings the age at second 45 is exactly 45,000 ms and still fresh; at
            // second 46 both the nearby count and the picker must have dropped the device.
            const bool expected = advertising || second <= 45;
            QCOMPARE(page->otherNearbyCount(), expected ? 1 : 0);
            QCOMPARE(content.candidates.first().reachable, expected);
        }
    }

    void noTickWithoutThePage()
    {
        Fixture f;
        // Made before the page so that the signal can be connected first; makePage then reuses
        // this notifier.
        f.makeNotifier();
        int published = 0;
        QObject::connect(f.notifier.get(), &SyncNotifier::stateChanged, [&] { ++published; });
        auto page = f.makePage();
        f.scheduler.advanceMs(3'000);
        // The tick publishes once a second, so three seconds give three changes although no
        // repository sent anything.
        QCOMPARE(published, 3);
        page.reset();
        // The page's end has to cancel its timer; the notifier lives on, and the count staying at
        // 3 shows that it does not tick by itself.
        QCOMPARE(f.scheduler.pendingTimerCount(), 0);
        f.scheduler.advanceMs(3'000);
        QCOMPARE(published, 3);
    }
};

// Nothing here opens a window, so the tests run on a core application without a display.
QTEST_GUILESS_MAIN(TstSyncPresentation)
#include "tst_sync_presentation.moc"
