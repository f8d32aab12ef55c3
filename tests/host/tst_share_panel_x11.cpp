// The share panel on a real X server, driven by real input (XTest): the popup holds the pointer
// and keyboard, so a click anywhere else and Escape pressed anywhere close it, while a click on a
// device chooses it; the pointer position anchors the next panel; the activation token of the
// start that asked for the panel is the panel's startup id.

#include "host/share/finder_share_anchor.h"
#include "host/share/finder_share_panel.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace paxlume::host;

namespace {

// Sends pointer and key events through the X server to a share panel shown by a real controller,
// then polls for the effect. Each panel test presents the panel and waits until it is exposed
// before it acts, because a window that is not yet on screen cannot receive the input. The helpers
// use this connection without checking it for null; that holds because initTestCase skips the
// whole class unless Qt runs on xcb and has a display.
Display *display()
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

// Screen -1 stands for the screen the pointer is on. XFlush only sends the request and does not
// wait for the server to act on it, so callers have to poll for the result.
void movePointer(const QPoint &point)
{
    XTestFakeMotionEvent(display(), -1, point.x(), point.y(), CurrentTime);
    XFlush(display());
}

// A fake button event carries no position, so the pointer has to be moved first; press and release
// then land where it stands.
void click(const QPoint &point)
{
    movePointer(point);
    XTestFakeButtonEvent(display(), 1, True, CurrentTime);
    XTestFakeButtonEvent(display(), 1, False, CurrentTime);
    XFlush(display());
}

void pressEscape()
{
    // XTest takes keycodes, not keysyms, so Escape is looked up in the current keyboard mapping.
    const auto code = XKeysymToKeycode(display(), XK_Escape);
    XTestFakeKeyEvent(display(), code, True, CurrentTime);
    XTestFakeKeyEvent(display(), code, False, CurrentTime);
    XFlush(display());
}

// The window's _NET_STARTUP_ID, "" when it has none.
QByteArray startupIdOf(const QWindow &window)
{
    const Atom property = XInternAtom(display(), "_NET_STARTUP_ID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char *data = nullptr;
    XSync(display(), False);
    // The length counts 32-bit units, so 128 reads up to 512 bytes. AnyPropertyType accepts the
    // text whatever type it was stored with.
    if (XGetWindowProperty(display(), Window(window.winId()), property, 0, 128, False,
            AnyPropertyType, &type, &format, &count, &remaining, &data)
        != Success)
        return {};
    // A property that does not exist still returns Success, only without data; the "none" row ends
    // here.
    if (!data)
        return {};
    const QByteArray value(reinterpret_cast<const char *>(data), int(count));
    XFree(data);
    return value;
}

// Searches depth first through the visual children, which need not be QObject children, and
// returns the first match or null.
QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    for (auto *child : root->childItems()) {
        if (auto *found = findItem(child, name))
            return found;
    }
    return nullptr;
}

} // namespace

class TestSharePanelX11 : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != u"xcb" || !display())
            QSKIP("needs an X server");
        int event = 0, error = 0, major = 0, minor = 0;
        QVERIFY(XTestQueryExtension(display(), &event, &error, &major, &minor));
    }

    void realInputOnThePopup_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("closes");
        QTest::newRow("a click elsewhere") << "click elsewhere" << true;
        QTest::newRow("escape") << "escape" << true;
        QTest::newRow("a click on a device") << "click device" << false;
    }

    void realInputOnThePopup()
    {
        QFETCH(QString, input);
        QFETCH(bool, closes);
        // The controller's callbacks write to these two by reference, so they are declared before
        // it and outlive it.
        QStringList selected;
        int closed = 0;
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        FinderSharePopoverController controller(
            {QStringLiteral("notes.txt"), QStringLiteral("Text"), std::nullopt},
            {{QStringLiteral("a"), QStringLiteral("Phone"), QStringLiteral("Android"), true, true}},
            false,
            FinderShareAnchor {QRectF(screen.center().x() - 300, screen.center().y(), 48, 48),
                FinderShareEdge::maxX},
            [&selected](const QString &id) { selected.append(id); }, [] {},
            [&closed] { ++closed; });
        controller.present();
        auto &window = controller.window();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::qWait(FinderSharePopoverController::kOpenMs + 100);

        if (input == "click elsewhere") {
            // bottomRight() is the last pixel inside the window, so 80 further each way is clear
            // of it.
            click(window.geometry().bottomRight() + QPoint(80, 80));
        } else if (input == "escape") {
            // The pointer is elsewhere: the key reaches the panel through its grab.
            movePointer(QPoint(5, 5));
            pressEscape();
        } else {
            auto *button = findItem(window.rootObject(), QStringLiteral("target:a"));
            QVERIFY(button);
            // XTest needs screen coordinates, so the centre goes from item to scene to global.
            const QPointF centre
                = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
            click(window.mapToGlobal(centre.toPoint()));
            QTRY_COMPARE(selected, QStringList({"a"}));
        }
        if (closes) {
            QTRY_VERIFY(controller.didClose());
            QVERIFY(!window.isVisible());
            // Leaves time for a second close callback, which would make the count 2.
            QTest::qWait(100);
            QCOMPARE(closed, 1);
        } else {
            // Nothing signals that a panel stayed open, so the test waits a moment, checks, and
            // then closes it itself.
            QTest::qWait(200);
            QVERIFY(!controller.isClosing());
            controller.closeHostIfNeeded();
            QTRY_COMPARE(closed, 1);
        }
    }

    void theLaunchTokenActivatesThePanel_data()
    {
        QTest::addColumn<QString>("token");
        QTest::newRow("a forwarded startup id") << "paxlume-send-42_TIME1234";
        QTest::newRow("none") << QString();
    }

    void theLaunchTokenActivatesThePanel()
    {
        QFETCH(QString, token);
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        FinderSharePopoverController controller(
            {QStringLiteral("notes.txt"), QStringLiteral("Text"), std::nullopt}, {}, false,
            FinderShareAnchor {QRectF(screen.center(), QSizeF(48, 48)), FinderShareEdge::maxX},
            [](const QString &) {}, [] {}, [] {});
        // An empty token becomes nullopt, the same as a start that brought none.
        controller.present(token.isEmpty() ? std::nullopt : std::optional(token));
        QVERIFY(QTest::qWaitForWindowExposed(&controller.window()));
        QCOMPARE(startupIdOf(controller.window()), token.toLatin1());
        controller.closeHostIfNeeded();
        QTRY_VERIFY(controller.didClose());
    }

    void thePointerAnchorsTheNextPanel()
    {
        movePointer(QPoint(700, 300));
        QTRY_VERIFY(ShareContextAnchor::pointerPosition().has_value());
        // Comparing with Qt's cursor position instead of (700, 300) still holds if the server
        // clamps the pointer to a smaller screen.
        QTRY_COMPARE(ShareContextAnchor::pointerPosition()->toPoint(), QCursor::pos());
        // The clock stands still at 0, so the recorded position has age 0 when it is taken.
        qint64 now = 0;
        ShareContextAnchor recent([&now] { return now; });
        recent.record(*ShareContextAnchor::pointerPosition());
        const auto anchor
            = recent.takeRecent(ShareContextAnchor::kMaxAgeMs, ScreenLayout::current());
        QVERIFY(anchor);
        QCOMPARE(anchor->screenRect.center().toPoint(), QCursor::pos());
    }
};

QTEST_MAIN(TestSharePanelX11)
#include "tst_share_panel_x11.moc"
