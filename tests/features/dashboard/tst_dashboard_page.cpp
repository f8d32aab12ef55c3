// The dashboard page in a real offscreen window over fixture snapshots: the headings by click
// and by keyboard, the chips, "Clear history", the cross-fade of the section pages, and a
// preview of each section.

#include "features/settings/fake_settings_repository.h"
#include "features/sync/sync_fixture.h"
#include "support/page_test_harness.h"

#include "features/dashboard/presentation/dashboard_notifier.h"
#include "features/dashboard/presentation/dashboard_texts.h"
#include "features/settings/presentation/settings_notifier.h"

#include <QSignalSpy>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// The page with one plain fixture page per section ("fixturePage<i>"), counting how many were made.
const QByteArray kFixturePage = R"(
DashboardPage {
    id: page
    property int pagesMade: 0
    sectionPages: [fixture, fixture, fixture, fixture]

    Component {
        id: fixture
        Rectangle {
            objectName: "fixturePage"
            color: "#FFFFFF"
            radius: 28
            Component.onCompleted: page.pagesMade++
        }
    }
}
)";

// Indexed by section, so the order has to match the section indexes: 0 sync, 1 history, 2 pairing,
// 3 settings.
const char *const kTitles[] = {dashboard_texts::kSyncTitle, dashboard_texts::kHistoryTitle,
    dashboard_texts::kPairingTitle, dashboard_texts::kSettingsTitle};

// The dashboard, sync and settings notifiers over fakes, and the page in a window.
struct DashboardWorld {
    // Has to stay the first member: `repository` is initialised from it, and it is destroyed last,
    // after the page that uses its notifier.
    Fixture sync; // the sync section's fakes and notifier
    // The same fake that the sync section uses, so one published snapshot reaches both notifiers.
    std::shared_ptr<FakeDashboardRepository> repository = sync.dashboard;
    std::unique_ptr<DashboardNotifier> notifierHolder;
    std::shared_ptr<FakeSettingsRepository> settingsRepository
        = std::make_shared<FakeSettingsRepository>();
    std::unique_ptr<SettingsNotifier> settings;
    // Destroyed first, as the last member. The page holds plain pointers to the notifiers and must
    // not outlive them.
    PageHarness harness;

    // The snapshot is set before the notifier is made over it, because nothing is published here
    // that would bring it in later.
    DashboardWorld()
    {
        DashboardSnapshot snapshot;
        snapshot.identity.displayName = QStringLiteral("Studio desk");
        snapshot.isOnboarded = true;
        repository->current = snapshot;
        notifierHolder = std::make_unique<DashboardNotifier>(repository);
        settings = std::make_unique<SettingsNotifier>(settingsDependencies(settingsRepository));
    }

    DashboardNotifier &notifier() { return *notifierHolder; }

    // The device ids are added before the sync notifier is made, for the same reason: they are set
    // and not published. With 2, the ids are peer-0 and peer-1.
    bool load(int connectedPeers = 0)
    {
        for (int i = 0; i < connectedPeers; ++i)
            sync.sync->current.connectedDeviceIds.append(QStringLiteral("peer-%1").arg(i));
        SyncNotifier &syncNotifier = sync.makeNotifier();
        const bool loaded = harness.loadData(kFixturePage,
            {{QStringLiteral("dashboard"), QVariant::fromValue(notifierHolder.get())},
                {QStringLiteral("sync"), QVariant::fromValue(&syncNotifier)},
                {QStringLiteral("settings"), QVariant::fromValue(settings.get())}});
        // The caller's QVERIFY would only say that loading failed; the QML warnings give the
        // cause.
        if (!loaded)
            qWarning().noquote() << harness.warnings().join(QLatin1Char('\n'));
        return loaded;
    }
    // Call this only after load() has succeeded, as the item found is used at once. The same goes
    // for chip().
    QString title() const
    {
        return harness.find(QStringLiteral("dashboardTitle"))->property("text").toString();
    }
    QString chip(const char *name) const
    {
        return harness.find(QString::fromLatin1(name))->property("label").toString();
    }
    QQuickItem *navigationItem(int index) const
    {
        return harness.find(QStringLiteral("navigationItem%1").arg(index));
    }
    // The section pages in the pane once every transition has ended.
    bool settlesOnOnePage()
    {
        // During a cross-fade the old page and the new one are both in the pane. This polls until
        // one is left, for at most three seconds.
        return QTest::qWaitFor(
            [this] { return harness.findAll(QStringLiteral("fixturePage")).size() == 1; }, 3000);
    }
};

} // namespace

class TestDashboardPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void headingsByClick_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < 4; ++i)
            QTest::newRow(kTitles[i]) << i;
    }
    // The row for index 0 clicks the heading already shown, so it also checks that this click
    // changes nothing visible.
    void headingsByClick()
    {
        QFETCH(int, index);
        DashboardWorld fixture;
        QVERIFY(fixture.load());
        QCOMPARE(fixture.title(), QString::fromUtf8(dashboard_texts::kSyncTitle));

        fixture.harness.click(fixture.navigationItem(index));
        QCOMPARE(fixture.notifier().selectedIndex(), index);
        QCOMPARE(fixture.title(), QString::fromUtf8(kTitles[index]));
        // Works in both directions: a button that is found requires index 1, and a missing one
        // requires any other index.
        QVERIFY(
            fixture.harness.find(QStringLiteral("clearHistoryButton")) ? index == 1 : index != 1);
        // The preview must not be taken in the middle of a fade, with two pages in the pane.
        QVERIFY(fixture.settlesOnOnePage());
        // The part after the dot names the preview: "DashboardSection.pairing" gives
        // "dashboard-pairing".
        PAXLUME_VERIFY_PAGE(fixture.harness,
            QStringLiteral("dashboard-")
                + dashboardSectionText(*dashboardSectionAt(index)).section('.', 1));
    }

    // Enter on the keypad and Return are different key codes in Qt, so each gets its own row
    // beside Space.
    void headingsByKeyboard_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("key");
        QTest::newRow("history, Space") << 1 << int(Qt::Key_Space);
        QTest::newRow("pairing, Enter") << 2 << int(Qt::Key_Enter);
        QTest::newRow("settings, Return") << 3 << int(Qt::Key_Return);
    }
    void headingsByKeyboard()
    {
        QFETCH(int, index);
        QFETCH(int, key);
        DashboardWorld fixture;
        QVERIFY(fixture.load());
        // The heading is reached by focus alone, with no click before the key, so it must be part
        // of the tab order.
        QVERIFY(fixture.harness.tabTo(fixture.navigationItem(index)));
        fixture.harness.key(Qt::Key(key));
        QCOMPARE(fixture.notifier().selectedIndex(), index);
        QCOMPARE(fixture.title(), QString::fromUtf8(kTitles[index]));
    }

    // The count comes from the sync notifier's connected ids and the status from the dashboard's
    // paused flag, so the two chips have different sources.
    void chips_data()
    {
        QTest::addColumn<int>("connected");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<QString>("connectedText");
        QTest::addColumn<QString>("statusText");
        QTest::newRow("none connected, live") << 0 << false << "0 connected"
                                              << "Live";
        QTest::newRow("two connected, paused") << 2 << true << "2 connected"
                                               << "Paused";
    }
    void chips()
    {
        QFETCH(int, connected);
        QFETCH(bool, paused);
        QFETCH(QString, connectedText);
        QFETCH(QString, statusText);
        DashboardWorld fixture;
        DashboardSnapshot snapshot = fixture.repository->current;
        snapshot.paused = paused;
        fixture.repository->publish(snapshot);
        // The snapshot arrives on a later turn. Waiting here makes sure that the page is loaded
        // over a notifier that already has the row's value.
        QTRY_COMPARE(fixture.notifier().paused(), paused);
        QVERIFY(fixture.load(connected));
        QCOMPARE(fixture.chip("deviceChip"), QStringLiteral("Studio desk"));
        QCOMPARE(fixture.chip("connectedChip"), connectedText);
        QCOMPARE(fixture.chip("syncStatusChip"), statusText);

        // A new snapshot changes the chips at once.
        snapshot.paused = !paused;
        // Published with the flag turned round, so the row that began as "Paused" now expects
        // "Live" and the other way about.
        fixture.repository->publish(snapshot);
        QTRY_COMPARE(fixture.chip("syncStatusChip"),
            QString::fromUtf8(paused ? dashboard_texts::kLive : dashboard_texts::kPaused));
    }

    void clearHistoryClearsAtOnceWithoutADialog()
    {
        DashboardWorld fixture;
        QVERIFY(fixture.load());
        fixture.harness.click(fixture.navigationItem(1));
        // The button exists only in the history section, so the heading has to be clicked first.
        QQuickItem *button = fixture.harness.find(QStringLiteral("clearHistoryButton"));
        QVERIFY(button);
        fixture.harness.click(button);
        // Checked right after the click, with no wait in between: the command must start without
        // any confirmation.
        QCOMPARE(fixture.settingsRepository->calls, QStringList {QStringLiteral("clearHistory")});
        // A dialog might be asked for on a later turn, so pending work runs before the navigator's
        // requests are checked.
        runPostedWork();
        QVERIFY(fixture.harness.navigator.requests.isEmpty());
        QCOMPARE(fixture.notifier().selectedIndex(), 1);
    }

    // The second click comes while the first cross-fade may still be running, and the page left
    // over must belong to the last choice.
    void twoQuickChangesLeaveOnePage()
    {
        DashboardWorld fixture;
        QVERIFY(fixture.load());
        QCOMPARE(fixture.harness.root()->property("pagesMade").toInt(), 1);
        fixture.harness.click(fixture.navigationItem(1));
        fixture.harness.click(fixture.navigationItem(3));
        // One page from loading and one for each click: the history page is built too, though it
        // is replaced at once.
        QCOMPARE(fixture.harness.root()->property("pagesMade").toInt(), 3);
        QVERIFY(fixture.settlesOnOnePage());
        QCOMPARE(fixture.title(), QString::fromUtf8(dashboard_texts::kSettingsTitle));
        // A count of one does not tell which page stayed, so the survivor is checked by its index.
        QVERIFY(fixture.harness.find(QStringLiteral("sectionPage3")));
    }

    // Clicking the heading of the current section must neither publish a state nor build a second
    // page, so the count stays at the one made by loading.
    void theShownSectionStartsNoTransition()
    {
        DashboardWorld fixture;
        QVERIFY(fixture.load());
        QSignalSpy changes(&fixture.notifier(), &DashboardNotifier::stateChanged);
        fixture.harness.click(fixture.navigationItem(0));
        QCOMPARE(changes.size(), 0);
        QCOMPARE(fixture.harness.root()->property("pagesMade").toInt(), 1);
    }
};

// The page needs a window, so this test runs with a GUI application and not with the guiless main
// of the notifier tests.
QTEST_MAIN(TestDashboardPage)
#include "tst_dashboard_page.moc"
