// The dashboard's section state over a fake dashboard repository: the state taken from the
// snapshots, the section kept across snapshots, and selections that publish only a change.

#include "features/dashboard/dashboard_fakes.h"

#include "features/dashboard/presentation/dashboard_notifier.h"

#include <QSignalSpy>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

// Each test makes its own repository and notifier, so no selection carries over from one to the
// next.
class TestDashboardNotifier : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sectionTextForms_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("text");
        QTest::newRow("sync") << 0 << QStringLiteral("DashboardSection.sync");
        QTest::newRow("history") << 1 << QStringLiteral("DashboardSection.history");
        QTest::newRow("pairing") << 2 << QStringLiteral("DashboardSection.pairing");
        QTest::newRow("settings") << 3 << QStringLiteral("DashboardSection.settings");
    }
    // Goes from index to section and back again, so both conversions have to agree for all four
    // sections. The page test also cuts its preview names out of this text.
    void sectionTextForms()
    {
        QFETCH(int, index);
        QFETCH(QString, text);
        const auto section = dashboardSectionAt(index);
        // An index may have no section, so the result is checked before it is dereferenced.
        QVERIFY(section);
        QCOMPARE(dashboardSectionText(*section), text);
        QCOMPARE(dashboardSectionIndex(*section), index);
    }

    void stateTakesTheSnapshotButTheHistoryAndStartAtLogin()
    {
        DashboardSnapshot snapshot;
        snapshot.identity.displayName = QStringLiteral("Desk");
        snapshot.isOnboarded = true;
        snapshot.paused = true;
        snapshot.startAtLogin = true;
        snapshot.peers = {pairedPeer(QStringLiteral("p1"), QStringLiteral("Phone"))};
        snapshot.lastError = QStringLiteral("Port busy");
        snapshot.lastSyncAt = 42;
        snapshot.history.append(HistoryEntry {});

        const DashboardState state = DashboardState::fromSnapshot(snapshot);
        // Nothing set above picks a section, so a state made from a snapshot alone starts on sync.
        QCOMPARE(state.selectedSection, DashboardSection::sync);
        QCOMPARE(state.identity.displayName, QStringLiteral("Desk"));
        QVERIFY(state.isOnboarded && state.paused);
        QCOMPARE(state.peers.size(), 1);
        // QCOMPARE wants the same type on both sides, so the expected values are wrapped in an
        // optional as well.
        QCOMPARE(state.lastError, std::optional<QString>(QStringLiteral("Port busy")));
        QCOMPARE(state.lastSyncAt, std::optional<qint64>(42));

        // copyWith returns a new state and leaves `state` as it was. Only the section differs; the
        // checks below make sure that the snapshot's values came along.
        const DashboardState moved = state.copyWith(DashboardSection::pairing);
        QCOMPARE(moved.selectedSection, DashboardSection::pairing);
        QCOMPARE(moved.identity.displayName, state.identity.displayName);
        QCOMPARE(moved.peers.size(), 1);
        QCOMPARE(moved.lastError, state.lastError);
    }

    void selectingPublishesOnlyAChange_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("published");
        QTest::newRow("the shown section") << 0 << 0;
        QTest::newRow("another section") << 2 << 1;
        // Valid indexes run from 0 to 3, so -1 and 4 are the nearest ones outside. They are
        // ignored, not clamped to the first or last section.
        QTest::newRow("below the range") << -1 << 0;
        QTest::newRow("above the range") << 4 << 0;
    }
    void selectingPublishesOnlyAChange()
    {
        QFETCH(int, index);
        QFETCH(int, published);
        auto repository = std::make_shared<ScriptedDashboardRepository>();
        DashboardNotifier notifier(repository);
        // Made after the notifier, so only signals caused by the selections are counted.
        QSignalSpy changes(&notifier, &DashboardNotifier::stateChanged);

        notifier.selectSectionAt(index);
        QCOMPARE(changes.size(), published);
        // A selection that published nothing must leave the start section: index 4 still reads 0,
        // while index 2 reads 2.
        QCOMPARE(notifier.selectedIndex(), published ? index : 0);

        // The same section once more publishes nothing.
        notifier.selectSectionAt(index);
        QCOMPARE(changes.size(), published);
    }

    void snapshotsKeepTheSection()
    {
        auto repository = std::make_shared<ScriptedDashboardRepository>();
        DashboardNotifier notifier(repository);
        QCOMPARE(notifier.state().selectedSection, DashboardSection::sync);
        notifier.selectSection(DashboardSection::history);

        // Made after the selection of history, so the signal waited for below can only come from
        // the snapshot.
        QSignalSpy changes(&notifier, &DashboardNotifier::stateChanged);
        repository->current.paused = true;
        repository->current.identity.displayName = QStringLiteral("Renamed");
        repository->publish();
        // wait() counts only signals that arrive while it runs, so the snapshot has to be
        // delivered on a later loop turn and not inside publish().
        QVERIFY(changes.wait(2000));

        // A state built from a snapshot alone would be on sync, so the notifier has to carry its
        // own section over to the new state.
        QCOMPARE(notifier.state().selectedSection, DashboardSection::history);
        QVERIFY(notifier.paused());
        QCOMPARE(notifier.displayName(), QStringLiteral("Renamed"));
    }

    void disposeStopsFollowingTheSnapshots()
    {
        auto repository = std::make_shared<ScriptedDashboardRepository>();
        DashboardNotifier notifier(repository);
        notifier.dispose();

        QSignalSpy changes(&notifier, &DashboardNotifier::stateChanged);
        repository->current.paused = true;
        repository->publish();
        // A snapshot is delivered later, so pending work has to run before a count of zero proves
        // anything.
        runPostedWork();
        QCOMPARE(changes.size(), 0);
        QVERIFY(!notifier.paused());
        // The subscription itself must be gone; ignoring the updates while still listening would
        // not be enough.
        QVERIFY(!repository->updates.hasListeners());
    }
};

QTEST_GUILESS_MAIN(TestDashboardNotifier)
#include "tst_dashboard_notifier.moc"
