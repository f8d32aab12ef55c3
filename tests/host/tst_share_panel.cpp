// The share panel offscreen: its content for each target state, the ways it closes (onClose
// exactly once), and where it opens, on fake screens and a fake clock.

#include "host/share/finder_share_anchor.h"
#include "host/share/finder_share_panel.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

using namespace paxlume::host;

// Qt Test passes these types through QVariant in addColumn and QFETCH, which needs them declared
// as metatypes. The macros must stand outside any namespace and before the first use.
Q_DECLARE_METATYPE(paxlume::host::FinderShareEdge)
Q_DECLARE_METATYPE(paxlume::host::ScreenLayout)
Q_DECLARE_METATYPE(std::optional<QPointF>)

namespace {

// The second rectangle is the free area: 30 units at the top are taken, which leaves 900 - 30 =
// 870. The separate entry at the end is the primary screen.
const ScreenLayout kOneScreen {
    {{QRectF(0, 0, 1440, 900), QRectF(0, 30, 1440, 870)}},
    ScreenArea {QRectF(0, 0, 1440, 900), QRectF(0, 30, 1440, 870)},
};
// The second screen continues where the first ends, from x 1440 to 3360, and loses 40 units at its
// bottom instead of its top. The first one stays primary.
const ScreenLayout kTwoScreens {
    {{QRectF(0, 0, 1440, 900), QRectF(0, 30, 1440, 870)},
        {QRectF(1440, 0, 1920, 1080), QRectF(1440, 0, 1920, 1040)}},
    ScreenArea {QRectF(0, 0, 1440, 900), QRectF(0, 30, 1440, 870)},
};
const ScreenLayout kNoScreens {};

// Delegates of a Repeater are the layout's child items, not its QObject children.
QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    // Accepts null so that a view whose content failed to load gives a null item, which a test can
    // check.
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    // Searches depth first and returns the first match. Names that repeat in every row, such as
    // "targetName", therefore have to be looked up from their own row and not from the window.
    for (auto *child : root->childItems()) {
        if (auto *found = findItem(child, name))
            return found;
    }
    return nullptr;
}

// A real controller whose callbacks are recorded in the fields below. Its anchor has 48 units on
// each side, starting at (400, 300), and the screen is always kOneScreen, so the expected place
// does not depend on the machine's own screens.
struct PanelProbe {
    explicit PanelProbe(QList<FinderShareTarget> targets, bool loading = false,
        FinderShareSummary summary
        = {QStringLiteral("report.pdf"), QStringLiteral("PDF document · 12 kB"), std::nullopt})
        : controller(
            summary, targets, loading,
            FinderShareAnchor {QRectF(400, 300, 48, 48), FinderShareEdge::maxX},
            [this](const QString &id) { selected.append(id); }, [this] { ++openedApp; },
            [this] { ++closed; }, [] { return kOneScreen; })
    {
    }

    QQuickItem *item(const QString &name)
    {
        // Searches afresh on each call, because rows can come and go with updateTargets(); do not
        // keep a returned item across such a call.
        return findItem(controller.window().rootObject(), name);
    }

    FinderSharePopoverController controller;
    QStringList selected;
    int openedApp = 0;
    int closed = 0;
};

// Connected and reachable are independent flags, and the tests use all four combinations:
// connected decides the status word first, reachable decides whether the row can be chosen.
FinderShareTarget target(
    const QString &id, const QString &name, const QString &platform, bool connected, bool reachable)
{
    return {id, name, platform, connected, reachable};
}

} // namespace

class TestSharePanel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void showsEachTargetState()
    {
        PanelProbe probe({
            target("c", "Desk", "macOS", true, false),
            target("n", "<b>x</b>", "Android", false, true),
            target("o", "Old", "", false, false),
        });
        QVERIFY(probe.controller.window().rootObject());
        QCOMPARE(probe.item("summaryTitle")->property("text").toString(), "report.pdf");
        // The panel is not presented in this test. An item's visibility follows its own setting
        // and its parents, so it can be checked without showing the window.
        QVERIFY(!probe.item("loading")->isVisible());
        QVERIFY(!probe.item("emptyState")->isVisible());

        // Rows are named "target:" followed by the device id, which keeps them apart even when two
        // devices have the same name.
        const auto connected = probe.item("target:c");
        const auto nearby = probe.item("target:n");
        const auto offline = probe.item("target:o");
        QVERIFY(connected && nearby && offline);
        // Connected but not reachable: shown as connected, yet it cannot be chosen.
        QVERIFY(!connected->isEnabled());
        QVERIFY(nearby->isEnabled());
        QVERIFY(!offline->isEnabled());
        // Returns the item, not its text. Starting at the button matters, as the three rows use
        // the same inner names.
        const auto textOf = [](QQuickItem *button, const char *name) {
            return findItem(button, QString::fromLatin1(name));
        };
        // The two leading spaces belong to the displayed text; the accessible name tested further
        // down has none.
        QCOMPARE(textOf(connected, "targetStatus")->property("text").toString(), "  Connected");
        QCOMPARE(textOf(nearby, "targetStatus")->property("text").toString(), "  Nearby");
        QCOMPARE(textOf(offline, "targetStatus")->property("text").toString(), "  Offline");
        // Names are plain text: markup is shown as it is.
        const auto name = textOf(nearby, "targetName");
        QCOMPARE(name->property("text").toString(), "<b>x</b>");
        QCOMPARE(name->property("textFormat").toInt(), int(Qt::PlainText));
        QCOMPARE(textOf(nearby, "targetPlatform")->property("text").toString(), "Android");

        // Only a reachable target can be chosen; choosing does not close the panel.
        probe.controller.handleTargetSelection("c");
        probe.controller.handleTargetSelection("n");
        probe.controller.handleTargetSelection("");
        QCOMPARE(probe.selected, QStringList({"n"}));
        QVERIFY(!probe.controller.isClosing());
    }

    void aLongNameIsElidedBesideItsStatus()
    {
        // Two hundred wide letters cannot fit in a panel 380 units wide, whatever font the machine
        // has.
        PanelProbe probe({
            target("long", QString(200, u'W'), "Linux", false, true),
            target("short", "Desk", "Linux", false, true),
        });
        QVERIFY(probe.controller.window().rootObject());
        auto *longRow = probe.item("target:long");
        QVERIFY(longRow);
        auto *name = findItem(longRow, QStringLiteral("targetName"));
        auto *status = findItem(longRow, QStringLiteral("targetStatus"));
        // Retries, since the text is shortened once the row has been laid out, which may be later
        // than its creation.
        QTRY_VERIFY(name->property("truncated").toBool());
        QVERIFY(name->width() < name->implicitWidth());
        // The status stays whole and inside the row.
        const QRectF statusRect = status->mapRectToItem(longRow, status->boundingRect());
        QVERIFY(statusRect.right() <= longRow->width());
        // Equal widths mean the status was not squeezed, so the name alone gives up space.
        QCOMPARE(status->width(), status->implicitWidth());
        // The cross-check: in the same panel a short name stays whole, so shortening depends on
        // the length of the name.
        auto *shortName = findItem(probe.item("target:short"), QStringLiteral("targetName"));
        QVERIFY(!shortName->property("truncated").toBool());
    }

    void aTargetsNameAndWhatItReadsAs_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<QString>("accessibleName");
        // Names whose drawn width has a fraction of a pixel, as most names have.
        QTest::newRow("nearby") << "Beta Edge" << false << true << "Beta Edge, Nearby";
        QTest::newRow("offline") << "Beta Desk" << false << false << "Beta Desk, Offline";
        // Connected wins over the missing reachability in what is read out, though the button
        // stays disabled.
        QTest::newRow("connected, not reachable")
            << "Alpha Studio" << true << false << "Alpha Studio, Connected";
        QTest::newRow("connected") << "Desk" << true << true << "Desk, Connected";
    }

    // A name that fits is shown whole; the button reads as the name and the status word, and
    // only a reachable device's button can be pressed.
    void aTargetsNameAndWhatItReadsAs()
    {
        QFETCH(QString, name);
        QFETCH(bool, connected);
        QFETCH(bool, reachable);
        QFETCH(QString, accessibleName);
        PanelProbe probe({target("t", name, "Linux", connected, reachable)});
        auto *button = probe.item("target:t");
        QVERIFY(button);
        auto *shown = findItem(button, QStringLiteral("targetName"));
        // Before layout the width is 0 and the checks below would say nothing about the final row.
        QTRY_VERIFY(shown->width() > 0);
        QCOMPARE(shown->property("text").toString(), name);
        QVERIFY(!shown->property("truncated").toBool());
        // Guards against rounding down: a name needing 61.4 units but given 61 would be shortened
        // although there is room for it.
        QVERIFY(shown->width() >= shown->implicitWidth());
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(button);
        QVERIFY(accessible);
        QCOMPARE(accessible->text(QAccessible::Name), accessibleName);
        QCOMPARE(button->isEnabled(), reachable);
    }

    void loadingGivesWayToTargetsOrToTheEmptyText()
    {
        PanelProbe probe({}, true);
        QVERIFY(probe.item("loading")->isVisible());
        QVERIFY(!probe.item("emptyState")->isVisible());

        // New targets end the loading state by themselves; no separate call is needed.
        probe.controller.updateTargets({target("a", "Phone", "iOS", false, true)});
        QVERIFY(!probe.item("loading")->isVisible());
        QVERIFY(probe.item("target:a"));

        // An empty list shows the empty text and does not bring back loading, as an update counts
        // as an answer even with nothing in it.
        probe.controller.updateTargets({});
        QVERIFY(probe.item("emptyState")->isVisible());
        QVERIFY(!probe.item("target:a"));
    }

    // Spaces around the name are ignored, phones share one icon, Linux has its own, and an empty
    // platform gets the general "computer".
    void platformIcons_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("icon");
        QTest::newRow("android with spaces") << "  Android "
                                             << "phone";
        QTest::newRow("ios") << "iOS"
                             << "phone";
        QTest::newRow("iphone") << "iPhone"
                                << "phone";
        QTest::newRow("linux") << "Linux"
                               << "computer-laptop";
        QTest::newRow("windows") << "Windows"
                                 << "computer";
        QTest::newRow("macos") << "macOS"
                               << "computer";
        QTest::newRow("empty") << ""
                               << "computer";
    }

    void platformIcons()
    {
        QFETCH(QString, platform);
        QFETCH(QString, icon);
        QCOMPARE(targetIconName(platform), icon);
    }

    // Three of the four ways start a second close while the first is still running; the plain
    // click outside is the single case.
    void closesOnceWhicheverWay_data()
    {
        QTest::addColumn<QString>("way");
        QTest::newRow("escape twice") << "escape twice";
        QTest::newRow("escape then a click outside") << "escape then click";
        QTest::newRow("focus loss then close") << "focus loss then close";
        QTest::newRow("a click outside") << "click";
    }

    void closesOnceWhicheverWay()
    {
        QFETCH(QString, way);
        PanelProbe probe({target("a", "Phone", "iOS", false, true)});
        probe.controller.present();
        auto &window = probe.controller.window();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.requestActivate();
        // The window has to be active first, or showing another window later would take no focus
        // away from it.
        QVERIFY(QTest::qWaitForWindowActive(&window));

        // A click inside does not close it.
        QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(!probe.controller.isClosing());

        if (way == "escape twice") {
            QTest::keyClick(&window, Qt::Key_Escape);
            // Arrives while the closing animation started by the first key is still running, and
            // must not start another.
            QTest::keyClick(&window, Qt::Key_Escape);
        } else if (way == "escape then click") {
            QTest::keyClick(&window, Qt::Key_Escape);
            // The position is relative to the window, so negative values lie above and to the left
            // of it.
            QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(-20, -20));
        } else if (way == "click") {
            QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(window.width() + 30, 10));
        } else {
            QWindow other;
            other.resize(50, 50);
            other.show();
            other.requestActivate();
            // Activation changes arrive through the event loop, so this waits. The other window
            // has to live until then, as it is what takes the focus.
            QTRY_VERIFY(probe.controller.isClosing());
            probe.controller.closeHostIfNeeded();
        }
        QVERIFY(probe.controller.isClosing());
        QTRY_VERIFY(probe.controller.didClose());
        QVERIFY(!window.isVisible());
        // A further close after the end must do nothing as well.
        probe.controller.closeHostIfNeeded();
        // Twice the closing time gives a wrongly started second close the chance to finish and be
        // counted before the check.
        QTest::qWait(FinderSharePopoverController::kCloseMs * 2);
        QCOMPARE(probe.closed, 1);
        // A closed panel takes no more choices.
        probe.controller.handleTargetSelection("a");
        probe.controller.handleOpenApp();
        QVERIFY(probe.selected.isEmpty());
        QCOMPARE(probe.openedApp, 0);
    }

    void opensBesideTheAnchorInsideTheScreen()
    {
        PanelProbe probe({});
        probe.controller.present();
        const QRect frame = probe.controller.window().geometry();
        QCOMPARE(frame.width(), 380);
        // 14 points right of the anchor (400 + 48), centred on its middle.
        QCOMPARE(frame.x(), 462);
        // The anchor's middle is 300 + 24 = 324. One unit of tolerance is needed because QRect
        // works in whole numbers and cannot hold the exact centre of an even height.
        QVERIFY(qAbs(frame.center().y() - 324) <= 1);
        probe.controller.closeHostIfNeeded();
        QTRY_COMPARE(probe.closed, 1);
    }

    // The plain position is 14 units beside the anchor and centred on it: 400 + 48 + 14 = 462 and
    // 324 - 200 / 2 = 224. It is then moved to stay 12 units from the sides and 10 from the top
    // and bottom of the free area.
    void panelPlacement_data()
    {
        QTest::addColumn<QRectF>("anchor");
        QTest::addColumn<FinderShareEdge>("edge");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<int>("screens"); // 0 none, 1 one, 2 two
        QTest::addColumn<QPointF>("origin");
        const QSizeF panel(380, 200);
        QTest::newRow("right of the anchor")
            << QRectF(400, 300, 48, 48) << FinderShareEdge::maxX << panel << 1 << QPointF(462, 224);
        // On the left side the panel's own width counts too: 1000 - 14 - 380 = 606.
        QTest::newRow("left of the anchor") << QRectF(1000, 300, 48, 48) << FinderShareEdge::minX
                                            << panel << 1 << QPointF(606, 224);
        QTest::newRow("pushed back from the right edge") << QRectF(1380, 300, 48,
            48) << FinderShareEdge::maxX << panel << 1 << QPointF(1440 - 380 - 12, 224);
        // Centred on 24 the panel would start at -76; the free area starts at 30, and the margin
        // of 10 gives 40.
        QTest::newRow("pushed down from the top")
            << QRectF(400, 0, 48, 48) << FinderShareEdge::maxX << panel << 1 << QPointF(462, 40);
        QTest::newRow("pushed up from the bottom")
            << QRectF(400, 880, 48, 20) << FinderShareEdge::maxX << panel << 1
            << QPointF(462, 900 - 200 - 10);
        // No position satisfies both margins here. The top one wins, so the start of the content
        // stays on screen.
        QTest::newRow("taller than the screen keeps its top")
            << QRectF(400, 300, 48, 48) << FinderShareEdge::maxX << QSizeF(380, 2000) << 1
            << QPointF(462, 40);
        // Unmoved, x would be 3300 + 48 + 14 = 3362, past the right end at 3360. The limit has to
        // come from the screen that holds the anchor; the first screen's would give 1048.
        QTest::newRow("on the second screen") << QRectF(3300, 500, 48, 48) << FinderShareEdge::maxX
                                              << panel << 2 << QPointF(3360 - 380 - 12, 424);
        // Unmoved this would be (24, -95). The expected point is the usual margins of 12 and 10
        // inside a substitute area that starts at (80, 80).
        QTest::newRow("no screen at all")
            << QRectF(0, 0, 10, 10) << FinderShareEdge::maxX << panel << 0 << QPointF(92, 90);
    }

    void panelPlacement()
    {
        QFETCH(QRectF, anchor);
        QFETCH(FinderShareEdge, edge);
        QFETCH(QSizeF, size);
        QFETCH(int, screens);
        QFETCH(QPointF, origin);
        const ScreenLayout layout = screens == 0 ? kNoScreens
            : screens == 1                       ? kOneScreen
                                                 : kTwoScreens;
        QCOMPARE(fittedPanelOrigin(anchor, edge, size, layout), origin);
    }

    // The side with more room wins. Near the left there are 100 units on one side and 1440 - 148 =
    // 1292 on the other, hence maxX.
    void preferredEdge_data()
    {
        QTest::addColumn<QRectF>("rect");
        QTest::addColumn<int>("screens");
        QTest::addColumn<FinderShareEdge>("edge");
        QTest::newRow("near the left") << QRectF(100, 100, 48, 48) << 1 << FinderShareEdge::maxX;
        QTest::newRow("near the right") << QRectF(1300, 100, 48, 48) << 1 << FinderShareEdge::minX;
        // 696 units on the left and 1440 - 744 = 696 on the right: a tie goes to maxX.
        QTest::newRow("equal room") << QRectF(696, 100, 48, 48) << 1 << FinderShareEdge::maxX;
        // Room is measured inside the anchor's own screen: 3300 - 1440 = 1860 on the left against
        // 3360 - 3348 = 12 on the right.
        QTest::newRow("right of the second screen")
            << QRectF(3300, 100, 48, 48) << 2 << FinderShareEdge::minX;
        // The same rectangle as "near the right", which gives minX on a screen; with no screen to
        // measure, maxX is the default.
        QTest::newRow("no screen") << QRectF(1300, 100, 48, 48) << 0 << FinderShareEdge::maxX;
    }

    void preferredEdge()
    {
        QFETCH(QRectF, rect);
        QFETCH(int, screens);
        QFETCH(FinderShareEdge, edge);
        const ScreenLayout layout = screens == 0 ? kNoScreens
            : screens == 1                       ? kOneScreen
                                                 : kTwoScreens;
        QCOMPARE(preferredFinderShareEdge(rect, layout), edge);
    }

    void scaledFrameGrowsFromTheAnchorSide()
    {
        const QRectF frame(462, 224, 380, 200);
        const QRectF anchor(400, 300, 48, 48);
        const QRectF right = scaledFrame(frame, 0.88, anchor, FinderShareEdge::maxX);
        QCOMPARE(right.width(), 380 * 0.88);
        QCOMPARE(right.height(), 200 * 0.88);
        // Scaling takes 45.6 off the width, and 8% of that, about 3.6, moves the left edge away
        // from the anchor.
        QCOMPARE(right.x(), 462 + (380 - 380 * 0.88) * 0.08);
        // Centred on the anchor's middle the top would be 324 - 88 = 236; a fifth of the 24 units
        // lost in height raises it to 231.2.
        QCOMPARE(right.y(), 324 - 200 * 0.88 / 2 - (200 - 200 * 0.88) * 0.2);
        const QRectF left = scaledFrame(frame, 0.92, anchor, FinderShareEdge::minX);
        // For a panel on the left the edge next to the anchor stays fixed, here at 462 + 380 =
        // 842, and the shrinking shows at the far side.
        QCOMPARE(left.right(), frame.right());
    }

    void aRecentPointerIsUsedOnceWithinEightSeconds_data()
    {
        QTest::addColumn<qint64>("ageMs");
        QTest::addColumn<bool>("used");
        QTest::newRow("7 s") << qint64(7000) << true;
        // The limit is inclusive: exactly eight seconds still counts.
        QTest::newRow("8 s") << qint64(8000) << true;
        QTest::newRow("9 s") << qint64(9000) << false;
    }

    void aRecentPointerIsUsedOnceWithinEightSeconds()
    {
        QFETCH(qint64, ageMs);
        QFETCH(bool, used);
        qint64 now = 1000;
        // The clock reads now by reference, so adding to it below ages the recorded position
        // without waiting.
        ShareContextAnchor recent([&now] { return now; });
        recent.record(QPointF(1400, 500));
        now += ageMs;

        const QPointF pointer(100, 200);
        const auto fallback = fallbackFinderShareAnchor(pointer, kOneScreen);
        const auto anchor = fixedFinderShareAnchor(recent, pointer, kOneScreen);
        if (used) {
            // A square with sides of 48 centred on the recorded point: 1400 - 24 = 1376 and 500 -
            // 24 = 476. With 16 units left on its right side, the panel prefers the left.
            QCOMPARE(anchor.screenRect, QRectF(1376, 476, 48, 48));
            QCOMPARE(anchor.preferredEdge, FinderShareEdge::minX);
            // Used up.
            QCOMPARE(fixedFinderShareAnchor(recent, pointer, kOneScreen), fallback);
        } else {
            QCOMPARE(anchor, fallback);
            // An old position stays, yet is never used.
            QVERIFY(!recent.takeRecent(ShareContextAnchor::kMaxAgeMs, kOneScreen));
        }
    }

    // Without a recent pointer position the panel is centred on the free area of the screen
    // that holds the pointer (the primary one without a pointer position); never at a corner.
    void theFallbackCentresThePanelOnThePointersScreen_data()
    {
        QTest::addColumn<ScreenLayout>("layout");
        QTest::addColumn<std::optional<QPointF>>("pointer");
        QTest::addColumn<QPointF>("panelCentre");
        QTest::newRow("second screen")
            << kTwoScreens << std::optional(QPointF(2000, 500)) << QPointF(2400, 520);
        QTest::newRow("first screen")
            << kTwoScreens << std::optional(QPointF(10, 10)) << QPointF(720, 465);
        QTest::newRow("no pointer") << kTwoScreens << std::optional<QPointF>() << QPointF(720, 465);
        QTest::newRow("pointer off every screen")
            << kOneScreen << std::optional(QPointF(-50, -50)) << QPointF(720, 465);
        QTest::newRow("no screens") << kNoScreens << std::optional<QPointF>() << QPointF(680, 480);
    }

    void theFallbackCentresThePanelOnThePointersScreen()
    {
        QFETCH(ScreenLayout, layout);
        QFETCH(std::optional<QPointF>, pointer);
        QFETCH(QPointF, panelCentre);
        ShareContextAnchor none;
        const auto anchor = fixedFinderShareAnchor(none, pointer, layout);
        QVERIFY(anchor.centred);
        const QSizeF panel(320, 240);
        const QRectF frame(panelOriginFor(anchor, panel, layout), panel);
        QCOMPARE(frame.center(), panelCentre);
    }
};

QTEST_MAIN(TestSharePanel)
#include "tst_share_panel.moc"
