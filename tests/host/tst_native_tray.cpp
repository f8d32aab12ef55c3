// The host's own tray over "paxlume/tray" and "paxlume/tray_events": the menu state, the menu,
// the choices with and without a listener, and the icon.

#include "channels/channel_errors.h"
#include "core/async/later.h"
#include "host/native_tray.h"
#include "host_test_support.h"
#include "packaging/app_icon.h"

#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

using namespace paxlume;
using paxlume::test::EventRecorder;
using paxlume::test::observe;
using paxlume::test::TestHost;

namespace {

const QString kTray = QStringLiteral("paxlume/tray");
const QString kTrayEvents = QStringLiteral("paxlume/tray_events");
const QString kUpdateMenu = QStringLiteral("updateMenu");

// A complete state, with all six keys in their expected types. The values are picked to be seen in
// the menu: the tool tip differs from the plain "Paxlume" of a tray without state, one flag is on
// and two are off, and the summary is present but empty, which must be accepted.
QVariantMap menuState()
{
    return {{QStringLiteral("toolTip"), QStringLiteral("Paxlume: 2 devices")},
        {QStringLiteral("statusLabel"), QStringLiteral("Syncing")},
        {QStringLiteral("summaryLabel"), QString()}, {QStringLiteral("canSendNow"), false},
        {QStringLiteral("isPaused"), true}, {QStringLiteral("startAtLogin"), false}};
}

// Finds an action by the key stored in its data, not by its title. Titles and separators carry no
// key, so an empty key would match the first of them; callers pass only keys of real choices. The
// result is null if no action has the key.
QAction *actionWithKey(const QMenu &menu, const QString &key)
{
    for (auto *action : menu.actions()) {
        if (action->data().toString() == key)
            return action;
    }
    return nullptr;
}

} // namespace

class TestNativeTray : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Makes fifteen rows: each of three texts left out or given as a flag, and each of three flags
    // left out, given as an integer or given as text.
    void anIncompleteStateChangesNothing_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value"); // invalid: the key is left out

        const QStringList texts {"toolTip", "statusLabel", "summaryLabel"};
        const QStringList flags {"canSendNow", "isPaused", "startAtLogin"};
        for (const auto &key : texts) {
            QTest::addRow("%s missing", qPrintable(key)) << key << QVariant();
            QTest::addRow("%s as a flag", qPrintable(key)) << key << QVariant(true);
        }
        for (const auto &key : flags) {
            QTest::addRow("%s missing", qPrintable(key)) << key << QVariant();
            // QVariant would turn both the integer 1 and the text "true" into a true flag by
            // itself. These rows require the type to be checked before any such conversion.
            QTest::addRow("%s as an integer", qPrintable(key)) << key << QVariant(qint64 {1});
            QTest::addRow("%s as text", qPrintable(key)) << key << QVariant(QStringLiteral("true"));
        }
    }

    // Spoils one key of a good state and sends it twice, first to a host without a tray and then
    // to one that already shows a menu. Both times the call must fail and leave things as they
    // were.
    void anIncompleteStateChangesNothing()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QVariantMap state = menuState();
        // An invalid QVariant stands for "leave the key out"; a valid one replaces the good value
        // with one of the wrong type.
        if (value.isValid())
            state.insert(key, value);
        else
            state.remove(key);

        TestHost host;
        auto &tray = host.delegate->tray();
        // Before any menu: no tray either.
        auto outcome = observe(host.library.invokeMethod(kTray, kUpdateMenu, state));
        QVERIFY(test::waitDone(outcome));
        auto error = test::failureAs<PlatformException>(*outcome);
        QVERIFY(error);
        QCOMPARE(error->code(), QStringLiteral("bad_args"));
        QCOMPARE(error->message(), QStringLiteral("Missing tray menu state"));
        // The state is checked before anything is built, so a refused first update must not leave
        // an empty tray icon behind.
        QVERIFY(!tray.statusItem());

        // With a menu: it stays.
        host.call(kTray, kUpdateMenu, menuState());
        const QMenu *menu = tray.menu();
        outcome = observe(host.library.invokeMethod(kTray, kUpdateMenu, state));
        QVERIFY(test::waitDone(outcome));
        QVERIFY(test::failureAs<PlatformException>(*outcome));
        // Compares the pointers, not the contents: the menu that is already there has to stay in
        // place, as the user may have it open.
        QCOMPARE(tray.menu(), menu);
        QCOMPARE(tray.statusItem()->toolTip(), QStringLiteral("Paxlume: 2 devices"));
    }

    // Follows the tray through its life: "initialize" gives an icon with the plain tool tip and no
    // menu, the first "updateMenu" adds the menu and the state's tool tip, and "destroy" takes
    // both away.
    void theMenuShowsTheState()
    {
        TestHost host;
        auto &tray = host.delegate->tray();
        host.call(kTray, QStringLiteral("initialize"));
        QVERIFY(tray.statusItem());
        QCOMPARE(tray.statusItem()->toolTip(), QStringLiteral("Paxlume"));
        QVERIFY(!tray.menu());

        host.call(kTray, kUpdateMenu, menuState());
        QCOMPARE(tray.statusItem()->toolTip(), QStringLiteral("Paxlume: 2 devices"));
        QCOMPARE(tray.statusItem()->contextMenu(), tray.menu());

        struct Item {
            QString title;
            QString key;
            bool enabled;
            bool checked;
        };
        // The whole menu in order, where the title "-" stands for a separator; Qt counts a
        // separator as enabled. Labels are disabled and have no key. From menuState(), canSendNow
        // false disables "Send Current Clipboard", isPaused true checks "Pause Sync", and
        // startAtLogin false leaves its entry usable but unchecked. The empty summary keeps its
        // row, so the positions below it don't shift.
        const QList<Item> expected {
            {"Paxlume", {}, false, false},
            {"Syncing", {}, false, false},
            {"", {}, false, false},
            {"-", {}, true, false},
            {"Open Dashboard", "open_dashboard", true, false},
            {"Send Current Clipboard", "send_now", false, false},
            {"-", {}, true, false},
            {"Pause Sync", "pause_sync", true, true},
            {"Start At Login", "start_at_login", true, false},
            {"-", {}, true, false},
            {"Quit", "quit", true, false},
        };
        const auto actions = tray.menu()->actions();
        // Has to come before the loop: QCOMPARE leaves the test on a mismatch, so expected.at(i)
        // stays within range.
        QCOMPARE(actions.size(), expected.size());
        for (qsizetype i = 0; i < actions.size(); ++i) {
            const auto *action = actions.at(i);
            const auto &item = expected.at(i);
            QCOMPARE(action->isSeparator() ? QStringLiteral("-") : action->text(), item.title);
            QCOMPARE(action->data().toString(), item.key);
            QCOMPARE(action->isEnabled(), item.enabled);
            QCOMPARE(action->isChecked(), item.checked);
        }

        // A left click opens the menu.
        Q_EMIT tray.statusItem()->activated(QSystemTrayIcon::Trigger);
        QTRY_VERIFY(tray.menu()->isVisible());
        tray.menu()->hide();

        host.call(kTray, QStringLiteral("destroy"));
        QVERIFY(!tray.statusItem());
        QVERIFY(!tray.menu());
    }

    // Between "initialize" and the first "updateMenu" the icon is there but the menu is null. A
    // click in that state must neither use the null menu nor create one.
    void aClickWithoutMenuDoesNothing()
    {
        TestHost host;
        auto &tray = host.delegate->tray();
        host.call(kTray, QStringLiteral("initialize"));
        Q_EMIT tray.statusItem()->activated(QSystemTrayIcon::Trigger);
        Q_EMIT tray.statusItem()->activated(QSystemTrayIcon::Context);
        QVERIFY(!tray.menu());
    }

    // Each choice comes with and without a listener on the event channel. "open_dashboard" shows
    // the window either way. "quit" ends the program directly only when nobody listens; otherwise
    // it is just an event, and quitting is left to the listener. "pause_sync" has no effect of its
    // own without a listener, and a dismissed menu does nothing in either case.
    void choosing_data()
    {
        QTest::addColumn<QString>("key"); // empty: the menu is dismissed
        QTest::addColumn<bool>("listener");
        QTest::addColumn<bool>("windowShown");
        QTest::addColumn<bool>("quits");
        QTest::addColumn<bool>("event");

        QTest::newRow("open_dashboard, listener")
            << QStringLiteral("open_dashboard") << true << true << false << true;
        QTest::newRow("open_dashboard, none")
            << QStringLiteral("open_dashboard") << false << true << false << false;
        QTest::newRow("quit, listener") << QStringLiteral("quit") << true << false << false << true;
        QTest::newRow("quit, none") << QStringLiteral("quit") << false << false << true << false;
        QTest::newRow("pause_sync, listener")
            << QStringLiteral("pause_sync") << true << false << false << true;
        QTest::newRow("pause_sync, none")
            << QStringLiteral("pause_sync") << false << false << false << false;
        QTest::newRow("dismissed, listener") << QString() << true << false << false << false;
        QTest::newRow("dismissed, none") << QString() << false << false << false << false;
    }

    void choosing()
    {
        QFETCH(QString, key);
        QFETCH(bool, listener);
        QFETCH(bool, windowShown);
        QFETCH(bool, quits);
        QFETCH(bool, event);

        TestHost host;
        auto &tray = host.delegate->tray();
        std::optional<EventRecorder> recorder;
        if (listener) {
            recorder.emplace(host.library, kTrayEvents);
            // Listening reaches the host through the channel and takes some loop turns. Without
            // this wait the choice could be made before the sink exists and be handled as if
            // nobody listened.
            QTRY_VERIFY(host.delegate->channels().sink(kTrayEvents));
        }
        host.call(kTray, kUpdateMenu, menuState());
        tray.menu()->popup(QPoint(10, 10));
        // Triggering the action stands in for the user's click on it. For the empty key nothing is
        // triggered, and hiding the menu afterwards is the whole dismissal.
        if (!key.isEmpty())
            actionWithKey(*tray.menu(), key)->trigger();
        tray.menu()->hide();

        // Anything the choice sends is on its way before this call's reply.
        host.call(kTray, QStringLiteral("initialize"));
        QCOMPARE(host.window().isVisible(), windowShown);
        QCOMPARE(host.terminations, quits ? 1 : 0);
        // At most one event is expected, a map whose "key" entry names the choice. Comparing whole
        // lists also catches an event sent twice.
        const QVariantList expected
            = event ? QVariantList {QVariantMap {{QStringLiteral("key"), key}}} : QVariantList {};
        if (recorder)
            QCOMPARE(recorder->events, expected);
    }

    // Covers three lists of places: one with a usable image, one with none, and the program's own.
    // An icon has to exist each time; showsTextIcon() tells whether it was drawn from text because
    // no image could be loaded.
    void theIconFallsBackToText()
    {
        QTemporaryDir dir;
        const QString iconPath = dir.filePath(QStringLiteral("tray_icon.png"));
        QImage image(18, 18, QImage::Format_ARGB32);
        image.fill(Qt::black);
        QVERIFY(image.save(iconPath));

        host::HostDelegate::Options withIcon;
        // The first path does not exist, so the icon is found only if the search goes on to the
        // next path after a failure.
        withIcon.trayIconPaths = QStringList {dir.filePath(QStringLiteral("none.png")), iconPath};
        TestHost found(TestHost::Root::atLaunch, withIcon);
        found.call(kTray, QStringLiteral("initialize"));
        QVERIFY(!found.delegate->tray().showsTextIcon());
        QVERIFY(!found.delegate->tray().statusItem()->icon().isNull());

        host::HostDelegate::Options withoutIcon;
        withoutIcon.trayIconPaths = QStringList {dir.filePath(QStringLiteral("none.png"))};
        TestHost missing(TestHost::Root::atLaunch, withoutIcon);
        // Has to be announced before the call that logs it. The test fails if the warning stays
        // away, so the fallback can't happen silently.
        QTest::ignoreMessage(QtWarningMsg,
            "Paxlume tray: failed to load tray icon asset at key com.torvell.paxlume");
        missing.call(kTray, QStringLiteral("initialize"));
        QVERIFY(missing.delegate->tray().showsTextIcon());
        QVERIFY(!missing.delegate->tray().statusItem()->icon().isNull());

        // The program's own places hold the application icon in the sizes a tray asks for.
        host::HostDelegate::Options program;
        program.trayIconPaths = paxlume::appIconResourcePaths();
        TestHost built(TestHost::Root::atLaunch, program);
        built.call(kTray, QStringLiteral("initialize"));
        QVERIFY(!built.delegate->tray().showsTextIcon());
        // QIcon::actualSize() may return less than what is asked for, but not more. If the largest
        // image were 16 pixels wide, the result would be 16 by 16 and the comparison would fail.
        QCOMPARE(
            built.delegate->tray().statusItem()->icon().actualSize(QSize(22, 22)), QSize(22, 22));
    }
};

QTEST_MAIN(TestNativeTray)
#include "tst_native_tray.moc"
