#pragma once

// Runs a page (or any QML of the module Paxlume.Ui) in a real QQuickView under the offscreen
// platform with the software renderer, as the user would meet it: the theme, the bundled font,
// the Basic controls style and a FakeScreenNavigator registered on the engine. Input goes to the
// window (QTest::mouseClick / keyClick). It records every QML warning, finds controls without an
// accessible name, and saves what the window shows as <page>-preview.png beside the test
// executable for people to look at (compared against nothing).
//
//     PageHarness harness;
//     QVERIFY(harness.load("features/settings/presentation/SettingsPage.qml",
//         {{"settings", QVariant::fromValue(&notifier)}}));
//     harness.click(harness.find("pauseSwitch"));
//     ...
//     PAXLUME_VERIFY_PAGE(harness, "settings-page");   // warnings, names, preview

#include "support/fake_screen_navigator.h"

#include <QQuickItem>
#include <QQuickView>
#include <QStringList>
#include <QTest>
#include <QVariantMap>

#include <memory>

namespace paxlume::test {

class PageHarness {
public:
    explicit PageHarness(QSize size = {450, 700});
    ~PageHarness();
    PageHarness(const PageHarness &) = delete;
    PageHarness &operator=(const PageHarness &) = delete;

    // A file of the module by its path under library/ ("features/sync/presentation/SyncPage.qml"),
    // made with `properties` (required ones included), shown and exposed. False when it could not
    // be made (the errors are in warnings()).
    bool load(const QString &modulePath, const QVariantMap &properties = {});
    // The same for QML text (imports QtQuick, QtQuick.Layouts and Paxlume.Ui itself).
    bool loadData(const QByteArray &qml, const QVariantMap &properties = {});

    QQuickView &view() { return *_view; }
    QQmlEngine &engine() { return *_view->engine(); }
    QQuickItem *root() const { return _view->rootObject(); }

    // The first visible item with this objectName in the window, popups and sheets included.
    QQuickItem *find(const QString &objectName) const;
    // Every visible item of the window with this objectName.
    QList<QQuickItem *> findAll(const QString &objectName) const;

    // A click in the middle of `item`, through the window.
    void click(QQuickItem *item);
    // A key press and release sent to the window (the item with active focus gets it).
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // Tab until `item` has active focus (at most 50 presses); false when it never got it.
    bool tabTo(QQuickItem *item);

    // QML warnings and errors since the start (engine warnings and warning messages that name a
    // .qml file).
    QStringList warnings() const;
    // Controls (buttons, switches, text inputs, anything reached by Tab) that are visible and
    // have no Accessible.name, as "<objectName or class> at x,y".
    QStringList unnamedControls() const;
    // The item's Accessible.name, or an empty text.
    static QString accessibleName(QQuickItem *item);

    // Saves the window as <page>-preview.png beside the test executable; false on failure.
    bool savePreview(const QString &page);

    FakeScreenNavigator navigator;

private:
    bool _finishLoad(const QVariantMap &properties);

    std::unique_ptr<QQuickView> _view;
};

} // namespace paxlume::test

// Fails the test on a QML warning or an unnamed control, then saves the preview.
#define PAXLUME_VERIFY_PAGE(harness, page)                                                         \
    do {                                                                                           \
        QVERIFY2((harness).warnings().isEmpty(), qPrintable((harness).warnings().join('\n')));     \
        QVERIFY2((harness).unnamedControls().isEmpty(),                                            \
            qPrintable(                                                                            \
                "Controls without Accessible.name: " + (harness).unnamedControls().join(", ")));   \
        QVERIFY((harness).savePreview(page));                                                      \
    } while (false)
