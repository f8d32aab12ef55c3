// The theme and the shared components in an offscreen window: the role table, the bundled font
// at every weight, the buttons' height, plain text, the switch that shows only the published
// value, and the window's navigator with its confirm dialog and a bottom sheet.

#include "support/page_test_harness.h"

#include "core/presentation/navigation/screen_navigator.h"
#include "core/presentation/theme/app_theme.h"

#include <QAccessible>
#include <QFile>
#include <QFontInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// The scene most component tests load, with its items looked up by objectName. The root counts the
// switch's requests and keeps the last one; from the switch, parent is the Column and
// parent.parent this root. The handler never writes value back, so the switch stays off until a
// test publishes a new value itself.
const QByteArray kGallery = R"(
Rectangle {
    color: AppTheme.background
    property int requests: 0
    property bool requested: false
    Column {
        x: 16; y: 16; width: 418; spacing: 12
        AppText { objectName: "markup"; role: "titleLarge"; text: "<b>x</b>" }
        AppText { objectName: "plainX"; role: "titleLarge"; text: "x" }
        AppFilledButton { objectName: "filled"; text: "Send files"; iconName: "paperclip" }
        AppOutlinedButton { objectName: "outlined"; text: "Send clipboard" }
        AppTextButton { objectName: "textButton"; text: "Unpair" }
        AppFilledButton { objectName: "destructive"; text: "Yes, clear data"; destructive: true }
        Row {
            spacing: 8
            AppChip { label: "3 trusted"; iconName: "shield" }
            AppChip { label: "Paused"; backgroundColor: AppTheme.secondary }
            AppIconButton { objectName: "iconButton"; iconName: "close"; label: "Close" }
        }
        AppSwitch {
            objectName: "switch"; text: "Pause sync"; value: false
            onToggleRequested: requested => { parent.parent.requests += 1; parent.parent.requested = requested }
        }
        AppTextField {
            objectName: "field"; width: parent.width; label: "Device name"; placeholderText: "My computer"
        }
        AppCard {
            width: parent.width
            AppText { text: "A card with its content"; role: "bodyLarge" }
        }
    }
})";

// Null when the item has no accessible interface or when that interface offers no actions, so
// callers check the result first. The pointer belongs to Qt's accessibility cache and must not be
// deleted.
QAccessibleActionInterface *actionsOf(QQuickItem *item)
{
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(item);
    return accessible ? accessible->actionInterface() : nullptr;
}

} // namespace

// Each test that needs a window builds its own PageHarness, loads QML into it, finds items by
// objectName and drives them by pointer, keyboard or the accessibility interfaces before reading
// their properties back. Nothing is kept between tests, so they can run alone or in any order. The
// role table and the font tests work without a window.
class TestAppComponents : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theRoleTable_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<qreal>("size");
        QTest::addColumn<int>("weight");
        QTest::addColumn<qreal>("spacing");
        QTest::addColumn<qreal>("lineHeight"); // 0: the font's own
        QTest::addColumn<QString>("colour");
        // Numbers must have exactly the column's type, because test data does not convert them:
        // 46.0 suits a qreal column where a plain 46 would be rejected, and the weight stays an
        // int.
        QTest::newRow("displayLarge") << "displayLarge" << 46.0 << 700 << -1.5 << 1.0 << "#111111";
        QTest::newRow("displayMedium")
            << "displayMedium" << 34.0 << 700 << -1.5 << 1.05 << "#111111";
        QTest::newRow("headlineLarge")
            << "headlineLarge" << 28.0 << 700 << -1.5 << 1.1 << "#111111";
        QTest::newRow("headlineMedium")
            << "headlineMedium" << 22.0 << 700 << -1.0 << 1.15 << "#111111";
        QTest::newRow("titleLarge") << "titleLarge" << 18.0 << 700 << -1.0 << 0.0 << "#111111";
        QTest::newRow("titleMedium") << "titleMedium" << 16.0 << 600 << -1.0 << 0.0 << "#111111";
        QTest::newRow("bodyLarge") << "bodyLarge" << 16.0 << 500 << -0.8 << 1.45 << "#111111";
        QTest::newRow("bodyMedium") << "bodyMedium" << 14.0 << 500 << -0.6 << 1.45 << "#6b6864";
        QTest::newRow("bodySmall") << "bodySmall" << 13.0 << 600 << -0.5 << 1.3 << "#6b6864";
        QTest::newRow("labelLarge") << "labelLarge" << 14.0 << 700 << -0.8 << 0.0 << "#111111";
        QTest::newRow("labelSmall") << "labelSmall" << 12.0 << 600 << -0.5 << 0.0 << "#111111";
        // The line height is a multiple of the font size, written here as line pixels over font
        // pixels: 44.0 / 36 is about 1.22. The decimal point matters, since 44 / 36 in integers
        // would give 1.
        QTest::newRow("displaySmall")
            << "displaySmall" << 36.0 << 400 << 0.0 << 44.0 / 36 << "#111111";
        QTest::newRow("headlineSmall")
            << "headlineSmall" << 24.0 << 400 << 0.0 << 32.0 / 24 << "#111111";
        QTest::newRow("titleSmall") << "titleSmall" << 14.0 << 500 << 0.1 << 20.0 / 14 << "#111111";
        QTest::newRow("labelMedium")
            << "labelMedium" << 12.0 << 500 << 0.5 << 16.0 / 12 << "#111111";
    }

    void theRoleTable()
    {
        QFETCH(QString, role);
        QFETCH(qreal, size);
        QFETCH(int, weight);
        QFETCH(qreal, spacing);
        QFETCH(qreal, lineHeight);
        QFETCH(QString, colour);
        const AppThemeData theme = buildAppTheme();
        // Checked before the lookup, because value() answers a missing role with a default style
        // and the failure would then point at a wrong size instead of the missing role.
        QVERIFY(theme.textStyles.contains(role));
        const AppTextStyle style = theme.textStyles.value(role);
        QCOMPARE(style.size, size);
        QCOMPARE(style.weight, weight);
        QCOMPARE(style.letterSpacing, spacing);
        // A role without a line height of its own reads as 0 here, which is what the table's 0.0
        // rows expect.
        QCOMPARE(style.lineHeight.value_or(0), lineHeight);
        // QColor::name() gives lower-case "#rrggbb" without the alpha, so the table's colours are
        // written in that form.
        QCOMPARE(style.color.name(), colour);
        // Building the theme again must give an equal value, so the result may not depend on an
        // earlier build.
        QVERIFY(buildAppTheme() == theme);
    }

    void theBundledFontServesEveryWeight_data()
    {
        QTest::addColumn<int>("weight");
        // newRow copies the name, so the temporary string behind qPrintable may go at the end of
        // the statement.
        for (int weight : {400, 500, 600, 700})
            QTest::newRow(qPrintable(QString::number(weight))) << weight;
    }

    void theBundledFontServesEveryWeight()
    {
        QFETCH(int, weight);
        const QString family = bundledFontFamily();
        // The family only has to contain the name, but the exact string the function returned is
        // what the font is requested with and compared against below.
        QVERIFY2(family.contains(QLatin1String("DM Sans")), qPrintable(family));
        QFont font(family);
        font.setWeight(QFont::Weight(weight));
        font.setPixelSize(14);
        // QFont merely repeats what was asked for, while QFontInfo tells what the font system
        // matched. A fallback font, or a weight the bundled font cannot serve, shows up as another
        // family or weight here.
        const QFontInfo info(font);
        QCOMPARE(info.family(), family);
        QCOMPARE(info.weight(), weight);
    }

    void componentsKeepTheirGeometryAndPlainText()
    {
        PageHarness harness;
        QVERIFY(harness.loadData(kGallery));
        // The height has to be the same for the filled, outlined, text and destructive styles, so
        // that they line up when mixed.
        for (const char *name : {"filled", "outlined", "textButton", "destructive"})
            QCOMPARE(harness.find(QString::fromLatin1(name))->height(), 50.0);

        QQuickItem *markup = harness.find(QStringLiteral("markup"));
        // QML hands the enum over as a number, hence the cast on the expected side. If the tags
        // were read as markup, the label would shrink to a single bold letter and the width check
        // below would fail too.
        QCOMPARE(markup->property("textFormat").toInt(), int(Qt::PlainText));
        // Drawn as its eight characters, far wider than a bold "x".
        QVERIFY(
            markup->implicitWidth() > 4 * harness.find(QStringLiteral("plainX"))->implicitWidth());
        QCOMPARE(markup->property("font").value<QFont>().family(), bundledFontFamily());
        PAXLUME_VERIFY_PAGE(harness, QStringLiteral("app-components"));
    }

    // The switch asks for a change but does not make it: a click, Space and Return raise the
    // request count to 1, 2 and 3 while checked stays false. Only writing value, as the owner of
    // the state would, turns it on.
    void aSwitchShowsOnlyThePublishedValue()
    {
        PageHarness harness;
        QVERIFY(harness.loadData(kGallery));
        QQuickItem *toggle = harness.find(QStringLiteral("switch"));
        harness.click(toggle);
        QCOMPARE(harness.root()->property("requests").toInt(), 1);
        // The request carries the wanted state, the opposite of the published one, so it is true
        // while value is false.
        QCOMPARE(harness.root()->property("requested").toBool(), true);
        QCOMPARE(toggle->property("checked").toBool(), false);

        QVERIFY(harness.tabTo(toggle));
        harness.key(Qt::Key_Space);
        QCOMPARE(harness.root()->property("requests").toInt(), 2);
        QCOMPARE(toggle->property("checked").toBool(), false);
        harness.key(Qt::Key_Return);
        QCOMPARE(harness.root()->property("requests").toInt(), 3);

        // Published: now it shows on.
        toggle->setProperty("value", true);
        QCOMPARE(toggle->property("checked").toBool(), true);
        QCOMPARE(PageHarness::accessibleName(toggle), QStringLiteral("Pause sync"));
    }

    void buttonsWorkByKeyboard()
    {
        PageHarness harness;
        QVERIFY(harness.loadData(kGallery));
        QQuickItem *button = harness.find(QStringLiteral("outlined"));
        // The item is known here only as a QQuickItem, which has no clicked member to point to, so
        // the signal is named by its string form.
        QSignalSpy clicked(button, SIGNAL(clicked()));
        QVERIFY(harness.tabTo(button));
        harness.key(Qt::Key_Space);
        // Qt::Key_Enter is the keypad's key and Qt::Key_Return the main one. They arrive as
        // different key codes, so the button has to handle both; with Space that makes three
        // clicks.
        harness.key(Qt::Key_Enter);
        harness.key(Qt::Key_Return);
        QCOMPARE(clicked.count(), 3);
    }

    void controlsWorkThroughAssistiveTechnology_data()
    {
        QTest::addColumn<QString>("objectName");
        QTest::addColumn<QString>("action");
        // The signal column stores the output of the SIGNAL macro, whose leading code digit
        // QSignalSpy expects. A bare "clicked()" would not be accepted.
        QTest::addColumn<QByteArray>("signal");
        QTest::newRow("filled button") << "filled" << QAccessibleActionInterface::pressAction()
                                       << QByteArray(SIGNAL(clicked()));
        QTest::newRow("text button") << "textButton" << QAccessibleActionInterface::pressAction()
                                     << QByteArray(SIGNAL(clicked()));
        QTest::newRow("icon button") << "iconButton" << QAccessibleActionInterface::pressAction()
                                     << QByteArray(SIGNAL(clicked()));
        // A switch offers both toggle and press, since assistive tools differ in which they call.
        // Either one must lead to the same single toggleRequested.
        QTest::newRow("switch toggled") << "switch" << QAccessibleActionInterface::toggleAction()
                                        << QByteArray(SIGNAL(toggleRequested(bool)));
        QTest::newRow("switch pressed") << "switch" << QAccessibleActionInterface::pressAction()
                                        << QByteArray(SIGNAL(toggleRequested(bool)));
    }

    void controlsWorkThroughAssistiveTechnology()
    {
        QFETCH(QString, objectName);
        QFETCH(QString, action);
        QFETCH(QByteArray, signal);
        PageHarness harness;
        QVERIFY(harness.loadData(kGallery));
        QQuickItem *control = harness.find(objectName);
        QSignalSpy effect(control, signal.constData());
        // Taken from the control after the spy is attached, so a signal raised too early, inside
        // doAction, is counted as well.
        QAccessibleActionInterface *actions = actionsOf(control);
        QVERIFY(actions);
        QVERIFY(actions->actionNames().contains(action));
        actions->doAction(action);
        QCOMPARE(effect.count(), 0); // the click comes on a later turn, as a pointer's does
        QTRY_COMPARE(effect.count(), 1);
        // The switch still shows only the published value.
        QCOMPARE(control->property("checked").toBool(), false);

        // A second action followed at once by disabling: the control is already off when the
        // pending click arrives, so the click must be dropped and the count stays at 1.
        actions->doAction(action);
        control->setEnabled(false);
        // Delivers the queued events now. Without this the count would still be 1 merely because
        // the pending click had not run yet.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(effect.count(), 1);
    }

    void aDisabledControlReadsAsDisabled_data()
    {
        QTest::addColumn<QString>("objectName");
        QTest::newRow("filled button") << "filled";
        QTest::newRow("text button") << "textButton";
        QTest::newRow("icon button") << "iconButton";
        QTest::newRow("switch") << "switch";
    }

    // What assistive technology reads of a control follows its enabled state, and the rest
    // stays Qt Quick's: its name, its place in the tree, its actions.
    void aDisabledControlReadsAsDisabled()
    {
        QFETCH(QString, objectName);
        PageHarness harness;
        QVERIFY(harness.loadData(kGallery));
        QQuickItem *control = harness.find(objectName);
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(control);
        QVERIFY(accessible);
        QCOMPARE(accessible->object(), control);
        // The enabled state is checked first, so that the change after disabling is known to come
        // from the control and not from a fixed answer.
        QVERIFY(!accessible->state().disabled);
        QCOMPARE(accessible->text(QAccessible::Name), PageHarness::accessibleName(control));
        QVERIFY(accessible->parent());
        // The link is checked both ways: the control names its parent, and the parent lists the
        // control among its children. A screen reader walks the tree in both directions.
        QVERIFY(accessible->parent()->indexOfChild(accessible) >= 0);
        QVERIFY(accessible->actionInterface());

        control->setEnabled(false);
        // Read through the interface fetched before the change, so the state has to be worked out
        // on each call and not kept from when the interface was made.
        QVERIFY(accessible->state().disabled);
        control->setEnabled(true);
        QVERIFY(!accessible->state().disabled);
        // Still the same object after switching off and on, so a client that holds the pointer is
        // not left with a stale one.
        QCOMPARE(QAccessible::queryAccessibleInterface(control), accessible);
    }

    void aFieldTakesTextThroughAssistiveTechnologyAndReportsItsFocus()
    {
        PageHarness harness;
        QVERIFY(harness.loadData(kGallery));
        QQuickItem *field = harness.find(QStringLiteral("field"));
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(field);
        QVERIFY(accessible);
        QCOMPARE(accessible->role(), QAccessible::EditableText);
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Device name"));
        QVERIFY(accessible->state().editable);
        QVERIFY(accessible->parent());
        QVERIFY(accessible->parent()->indexOfChild(accessible) >= 0);

        QAccessibleEditableTextInterface *editable = accessible->editableTextInterface();
        QVERIFY(editable);
        // An empty range makes this a plain insertion at the start. The field holds no text yet;
        // its placeholder does not count as text.
        editable->replaceText(0, 0, QStringLiteral("Desk \u00e9"));
        QCOMPARE(field->property("text").toString(), QStringLiteral("Desk \u00e9"));
        editable->replaceText(0, 4, QStringLiteral("Studio"));
        // An end offset of -1 means up to the end of the text.
        QCOMPARE(accessible->textInterface()->text(0, -1), QStringLiteral("Studio \u00e9"));
        // Offsets 6 and 7 are the space and the accented letter, so "Studio" remains.
        editable->deleteText(6, 8);
        QCOMPARE(field->property("text").toString(), QStringLiteral("Studio"));

        // Focus moved by assistive technology and by the keyboard shows in the state that the
        // platform bridge announces.
        accessible->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
        QVERIFY(field->hasActiveFocus());
        QVERIFY(accessible->state().focused);
        QQuickItem *button = harness.find(QStringLiteral("outlined"));
        // Moving on by keyboard has to clear the field's focused state and set the button's, so
        // the two never both claim the focus.
        QVERIFY(harness.tabTo(button));
        QVERIFY(!accessible->state().focused);
        QVERIFY(QAccessible::queryAccessibleInterface(button)->state().focused);
    }

    void theWindowNavigatorConfirms_data()
    {
        // Holds either the objectName of the button to click or the word "escape", which the test
        // picks out and sends as a key.
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("result");
        QTest::newRow("confirm button") << "confirmButton" << true;
        QTest::newRow("cancel button") << "cancelButton" << false;
        QTest::newRow("escape") << "escape" << false;
    }

    void theWindowNavigatorConfirms()
    {
        QFETCH(QString, how);
        QFETCH(bool, result);
        PageHarness harness;
        QVERIFY(harness.loadData("Rectangle { color: AppTheme.background }"));
        // The navigator works on the harness's window. Being declared later it is destroyed first,
        // before that window goes.
        QuickScreenNavigator navigator(harness.view());
        ConfirmDialogOptions options;
        options.title = QStringLiteral("Unpair device?");
        options.text = QStringLiteral("This will remove <b>Phone</b> from trusted devices.");
        options.confirmLabel = QStringLiteral("Unpair");
        options.destructive = true;
        // The confirmation finishes only after the user acts, so its outcome is observed while the
        // test goes on driving the window. The value may be read once waitDone has succeeded.
        const auto outcome = observe(navigator.confirm(options));
        QTRY_VERIFY(harness.find(QStringLiteral("confirmButton")));
        // Waits for the focus as well as for the button, so the Escape key is not sent before the
        // dialog is ready to take it.
        QTRY_VERIFY(harness.find(QStringLiteral("confirmButton"))->hasActiveFocus());
        // The dialog is opened with the same options in all three rows, so one page check is
        // enough.
        if (how == QLatin1String("confirmButton"))
            PAXLUME_VERIFY_PAGE(harness, QStringLiteral("app-confirm-dialog"));
        if (how == QLatin1String("escape"))
            harness.key(Qt::Key_Escape);
        else
            harness.click(harness.find(how));
        QVERIFY(waitDone(outcome));
        QCOMPARE(*outcome->value, result);
        // The result can arrive before the dialog's items are gone, so their removal is polled
        // for.
        QTRY_VERIFY(!harness.find(QStringLiteral("confirmButton")));
    }

    void aSheetClosesWithItsResultOrWithout()
    {
        PageHarness harness;
        QVERIFY(harness.loadData("Rectangle { color: AppTheme.background }"));
        QuickScreenNavigator navigator(harness.view());
        // A sheet of the test: AppBottomSheet with one button that finishes it with "chosen".
        QTemporaryDir folder;
        // The sheet is loaded from a real file by URL. The temporary folder is removed when the
        // test function ends, which is late enough for both showings.
        QFile file(folder.filePath(QStringLiteral("SampleSheet.qml")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"(
import QtQuick
import Paxlume.Ui
AppBottomSheet {
    property string heading
    AppText { role: "titleLarge"; text: heading }
    AppFilledButton { objectName: "choose"; text: "Choose"; onClicked: finish("chosen") }
})");
        // Closing flushes the buffered text to disk; the sheet must not be loaded from a
        // half-written file.
        file.close();
        const QUrl sheet = QUrl::fromLocalFile(file.fileName());

        // The map sets the sheet's properties by name, here the heading its text shows. The
        // button's finish("chosen") then ends the sheet and becomes the observed value.
        auto chosen = observe(navigator.showSheet(sheet, {{"heading", "Send to"}}));
        QTRY_VERIFY(harness.find(QStringLiteral("choose")));
        QTRY_COMPARE(harness.find(QStringLiteral("dragHandle"))->isVisible(), true);
        PAXLUME_VERIFY_PAGE(harness, QStringLiteral("app-bottom-sheet"));
        harness.click(harness.find(QStringLiteral("choose")));
        QVERIFY(waitDone(chosen));
        QCOMPARE(chosen->value->toString(), QStringLiteral("chosen"));

        auto dismissed = observe(navigator.showSheet(sheet, {{"heading", "Again"}}));
        QTRY_VERIFY(harness.find(QStringLiteral("choose")));
        harness.key(Qt::Key_Escape);
        QVERIFY(waitDone(dismissed));
        // A dismissed sheet still completes, but with an invalid value, so a caller can tell it
        // from one that finished with a result.
        QVERIFY(!dismissed->value->isValid());
    }

    void aSheetOfAWindowThatGoesEndsWithoutAResult()
    {
        // Held by pointer so that the window can be destroyed in the middle of the test while the
        // navigator lives on.
        auto harness = std::make_unique<PageHarness>();
        QVERIFY(harness->loadData("Rectangle { color: AppTheme.background }"));
        QuickScreenNavigator navigator(harness->view());
        const QUrl confirm = ScreenNavigator::moduleUrl(
            QStringLiteral("core/presentation/widgets/AppConfirmDialog.qml"));
        // showDialog is used instead of confirm to see the raw value: confirm gives a bool, which
        // could not tell "no result" from a refusal.
        auto outcome = observe(navigator.showDialog(confirm, {{"confirmLabel", "Unpair"}}));
        QTRY_VERIFY(harness->find(QStringLiteral("confirmButton")));
        // The window goes with the dialog still open. The pending outcome must complete all the
        // same, or whoever waits for it would wait forever.
        harness.reset();
        QVERIFY(waitDone(outcome));
        QVERIFY(!outcome->value->isValid());
        // A navigator whose window is gone shows nothing.
        auto later = observe(navigator.confirm({}));
        QVERIFY(waitDone(later));
        // For a confirmation, no answer counts as a refusal, so an action that needs consent is
        // not carried out when no window can ask.
        QCOMPARE(*later->value, false);
    }

    void theBackdropOnTheSoftwareRenderer()
    {
        PageHarness harness;
        QVERIFY(harness.loadData(R"(
Item {
    AppBackdrop { }
    AppCard {
        objectName: "gradientCard"
        x: 24; y: 300; width: 402
        gradient: Gradient {
            GradientStop { position: 0; color: "#2E2AE8" }
            GradientStop { position: 1; color: "#6C63FF" }
        }
        AppText { text: "On a gradient"; color: "white"; role: "titleLarge" }
    }
})"));
        // No shader effect and no layer: the software renderer would hide such an item.
        int layered = 0;
        // A std::function, because the lambda has to call itself for the children. The checks
        // inside it leave only the current call on failure, so the walk goes on with the remaining
        // items although the test is already marked as failed.
        std::function<void(QQuickItem *)> visit = [&](QQuickItem *item) {
            // An item without a layer property gives a null pointer here, so it is tested before
            // enabled is read.
            const auto *layer = item->property("layer").value<QObject *>();
            if (layer && layer->property("enabled").toBool())
                ++layered;
            // A shader effect that is not visible is let through; only one that would be drawn
            // counts as a failure.
            QVERIFY2(!item->inherits("QQuickShaderEffect") || !item->isVisible(),
                item->metaObject()->className());
            for (QQuickItem *child : item->childItems())
                visit(child);
        };
        visit(harness.root());
        QCOMPARE(layered, 0);
        // Shows that the backdrop's shapes were really created, so the walk above did not pass
        // over an empty tree.
        for (const char *circle : {"blueCircle", "amberCircle", "tealCircle"})
            QVERIFY(harness.find(QString::fromLatin1(circle)));
        PAXLUME_VERIFY_PAGE(harness, QStringLiteral("app-backdrop"));
    }

    void theResponsiveScroller_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<bool>("scrolls");
        // Two rows take 2 * 60 = 120 pixels and twenty take 1200, before the spacing and the
        // button, which puts the two cases on either side of the page height.
        QTest::newRow("short content fills the page") << 2 << false;
        QTest::newRow("tall content scrolls") << 20 << true;
    }

    void theResponsiveScroller()
    {
        QFETCH(int, rows);
        QFETCH(bool, scrolls);
        PageHarness harness;
        // rows is a required property, so its value is passed along with the source and set as the
        // root is created; the page would not load without it.
        QVERIFY(harness.loadData(R"(
AppResponsiveScroller {
    required property int rows
    objectName: "scroller"
    Repeater {
        model: rows
        AppText { Layout.preferredHeight: 60; text: "Row " + index }
    }
    Item { Layout.fillHeight: true }
    AppFilledButton { objectName: "bottomButton"; text: "Link this desktop" }
})",
            {{"rows", rows}}));
        QQuickItem *scroller = harness.root();
        QQuickItem *button = harness.find(QStringLiteral("bottomButton"));
        const qreal visible = scroller->height();
        QCOMPARE(scroller->property("contentHeight").toReal() > visible, scrolls);
        if (!scrolls) {
            // At least the visible height: the spacer pushes the button to the bottom.
            QCOMPARE(scroller->property("contentHeight").toReal(), visible);
            // mapToItem gives the button's top edge in the scroller's coordinates. That edge plus
            // the button's height is its bottom edge, which must meet the bottom of the view
            // exactly.
            QCOMPARE(button->mapToItem(scroller, QPointF()).y() + button->height(), visible);
        }
        // Dragging down at the top moves nothing: no overscroll.
        const QPoint middle(225, 350);
        // Ten moves of 20 pixels make a drag of 200. The small steps with a pause between them act
        // like a real pointer and go well past the distance at which a drag begins.
        QTest::mousePress(&harness.view(), Qt::LeftButton, {}, middle);
        for (int step = 1; step <= 10; ++step)
            QTest::mouseMove(&harness.view(), middle + QPoint(0, step * 20), 10);
        QTest::mouseRelease(&harness.view(), Qt::LeftButton, {}, middle + QPoint(0, 200));
        QCOMPARE(scroller->property("contentY").toReal(), 0.0);
        if (scrolls) {
            // The largest contentY there is: the content's height less the visible part. From this
            // position an upward drag has nothing left to reveal.
            const qreal end = scroller->property("contentHeight").toReal() - visible;
            scroller->setProperty("contentY", end);
            QTest::mousePress(&harness.view(), Qt::LeftButton, {}, middle);
            for (int step = 1; step <= 10; ++step)
                QTest::mouseMove(&harness.view(), middle - QPoint(0, step * 20), 10);
            QTest::mouseRelease(&harness.view(), Qt::LeftButton, {}, middle - QPoint(0, 200));
            // Polled, so the view may settle first, but it has to come to rest exactly at the end.
            QTRY_COMPARE(scroller->property("contentY").toReal(), end);
        }
        QVERIFY2(harness.warnings().isEmpty(), qPrintable(harness.warnings().join('\n')));
    }

    void everyIconDraws()
    {
        PageHarness harness;
        // The hidden icon serves only as a way to its paths table. The grid takes its names from
        // the table's keys, so an icon added there is drawn here without a change to the test.
        QVERIFY(harness.loadData(R"(
Rectangle {
    color: "white"
    AppIcon { id: names; visible: false }
    Grid {
        x: 12; y: 12; columns: 8; spacing: 20
        Repeater {
            model: Object.keys(names.paths)
            AppIcon { required property string modelData; name: modelData; size: 28 }
        }
    }
})"));
        PAXLUME_VERIFY_PAGE(harness, QStringLiteral("app-icons"));
    }

    // The page harness itself: an unnamed control and a QML warning are caught.
    void theHarnessCatchesUnnamedControlsAndWarnings()
    {
        PageHarness harness;
        // Two controls lack a label, the first icon button and the field, while the second icon
        // button has one. Reading a member of undefined throws inside the text's binding, which
        // gives a warning but does not stop the page from loading.
        QVERIFY(harness.loadData(R"(
Column {
    AppIconButton { objectName: "unnamed"; iconName: "close" }
    AppIconButton { objectName: "named"; iconName: "close"; label: "Close" }
    AppTextField { objectName: "field" }
    AppText { text: undefined.missing }
})"));
        const QStringList unnamed = harness.unnamedControls();
        QCOMPARE(unnamed.size(), 2);
        // An entry starts with the control's objectName and then its place, in the order of the
        // page, so the icon button comes before the field.
        QVERIFY(unnamed.at(0).startsWith(QLatin1String("unnamed at")));
        QVERIFY(unnamed.at(1).startsWith(QLatin1String("field at")));
        // Exactly one warning, so the missing labels are reported through unnamedControls and do
        // not appear here as well.
        QCOMPARE(harness.warnings().size(), 1);
        QVERIFY(harness.warnings().first().contains(QLatin1String("TypeError")));
    }
};

// Fonts, windows and accessibility need a full GUI application, which this macro creates before
// the tests run; a core application would not do.
QTEST_MAIN(TestAppComponents)
#include "tst_app_components.moc"
