// The dashboard page in a real offscreen window over fixture snapshots: the headings by click
// and by keyboard, the chips, "Clear history", the cross-fade of the section pages, and a
// preview of each section.

#include "features/dashboard/dashboard_fakes.h"
#include "support/page_test_harness.h"

#include "features/dashboard/presentation/dashboard_notifier.h"
#include "features/dashboard/presentation/dashboard_texts.h"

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
    property int clearHistoryCalls: 0
    onClearHistory: clearHistoryCalls++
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

const char *const kTitles[] = {dashboard_texts::kSyncTitle, dashboard_texts::kHistoryTitle,
    dashboard_texts::kPairingTitle, dashboard_texts::kSettingsTitle};

struct Fixture {
    std::shared_ptr<FakeDashboardRepository> repository
        = std::make_shared<FakeDashboardRepository>();
    DashboardNotifier notifier {repository};
    PageHarness harness;

    bool load(int connectedPeers = 0)
    {
        const bool loaded = harness.loadData(kFixturePage,
            {{QStringLiteral("dashboard"), QVariant::fromValue(&notifier)},
                {QStringLiteral("connectedPeers"), connectedPeers}});
        if (!loaded)
            qWarning().noquote() << harness.warnings().join(QLatin1Char('\n'));
        return loaded;
    }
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
    void headingsByClick()
    {
        QFETCH(int, index);
        Fixture fixture;
        QVERIFY(fixture.load());
        QCOMPARE(fixture.title(), QString::fromUtf8(dashboard_texts::kSyncTitle));

        fixture.harness.click(fixture.navigationItem(index));
        QCOMPARE(fixture.notifier.selectedIndex(), index);
        QCOMPARE(fixture.title(), QString::fromUtf8(kTitles[index]));
        QVERIFY(
            fixture.harness.find(QStringLiteral("clearHistoryButton")) ? index == 1 : index != 1);
        QVERIFY(fixture.settlesOnOnePage());
        PAXLUME_VERIFY_PAGE(fixture.harness,
            QStringLiteral("dashboard-")
                + dashboardSectionText(*dashboardSectionAt(index)).section('.', 1));
    }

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
        Fixture fixture;
        QVERIFY(fixture.load());
        QVERIFY(fixture.harness.tabTo(fixture.navigationItem(index)));
        fixture.harness.key(Qt::Key(key));
        QCOMPARE(fixture.notifier.selectedIndex(), index);
        QCOMPARE(fixture.title(), QString::fromUtf8(kTitles[index]));
    }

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
        Fixture fixture;
        fixture.repository->current.paused = paused;
        fixture.repository->publish();
        QTRY_COMPARE(fixture.notifier.paused(), paused);
        QVERIFY(fixture.load(connected));
        QCOMPARE(fixture.chip("deviceChip"), QStringLiteral("Studio desk"));
        QCOMPARE(fixture.chip("connectedChip"), connectedText);
        QCOMPARE(fixture.chip("syncStatusChip"), statusText);

        // A new snapshot changes the chips at once.
        fixture.repository->current.paused = !paused;
        fixture.repository->publish();
        QTRY_COMPARE(fixture.chip("syncStatusChip"),
            QString::fromUtf8(paused ? dashboard_texts::kLive : dashboard_texts::kPaused));
    }

    void clearHistoryClearsAtOnceWithoutADialog()
    {
        Fixture fixture;
        QVERIFY(fixture.load());
        fixture.harness.click(fixture.navigationItem(1));
        QQuickItem *button = fixture.harness.find(QStringLiteral("clearHistoryButton"));
        QVERIFY(button);
        fixture.harness.click(button);
        QCOMPARE(fixture.harness.root()->property("clearHistoryCalls").toInt(), 1);
        runPostedWork();
        QVERIFY(fixture.harness.navigator.requests.isEmpty());
        QCOMPARE(fixture.notifier.selectedIndex(), 1);
    }

    void twoQuickChangesLeaveOnePage()
    {
        Fixture fixture;
        QVERIFY(fixture.load());
        QCOMPARE(fixture.harness.root()->property("pagesMade").toInt(), 1);
        fixture.harness.click(fixture.navigationItem(1));
        fixture.harness.click(fixture.navigationItem(3));
        QCOMPARE(fixture.harness.root()->property("pagesMade").toInt(), 3);
        QVERIFY(fixture.settlesOnOnePage());
        QCOMPARE(fixture.title(), QString::fromUtf8(dashboard_texts::kSettingsTitle));
        QVERIFY(fixture.harness.find(QStringLiteral("sectionPage3")));
    }

    void theShownSectionStartsNoTransition()
    {
        Fixture fixture;
        QVERIFY(fixture.load());
        QSignalSpy changes(&fixture.notifier, &DashboardNotifier::stateChanged);
        fixture.harness.click(fixture.navigationItem(0));
        QCOMPARE(changes.size(), 0);
        QCOMPARE(fixture.harness.root()->property("pagesMade").toInt(), 1);
    }
};

QTEST_MAIN(TestDashboardPage)
#include "tst_dashboard_page.moc"
