// The window navigator in an offscreen window. Its file and folder panels: each starts in the
// user's home folder, in a window of its own wider than the main one (offscreen has no desktop
// dialog service, so they are Qt's drawn ones), and a cancelled one ends its pick with nothing
// and takes its window away; a panel whose drawn form cannot load (as when a QML module it
// imports is missing) ends its pick at once with an error toast, never opening anything. Its
// shut-down at quit: whatever is open ends without a result, so every wait on it completes (a
// wait left suspended would be reported as a leak).

#include "support/page_test_harness.h"
#include "support/quick_item_search.h"

#include "core/presentation/navigation/screen_navigator.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlAbstractUrlInterceptor>
#include <QQmlEngine>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// Makes Qt's drawn file and folder panels fail to load, as on a system without a module they
// import (Qt.labs.folderlistmodel). Modules, once loaded, are known to every engine of the
// process, so the panels' own files are what is taken away.
class BreakDrawnPanels final : public QQmlAbstractUrlInterceptor {
public:
    QUrl intercept(const QUrl &url, DataType type) override
    {
        const QString path = url.path();
        if (type == QmlFile && path.contains(QLatin1String("/Dialogs/quickimpl/qml/"))
            && (path.endsWith(QLatin1String("FileDialog.qml"))
                || path.endsWith(QLatin1String("FolderDialog.qml"))))
            return QUrl::fromLocalFile(QStringLiteral("/nonexistent/Panel.qml"));
        return url;
    }
};

struct PanelWorld {
    PageHarness harness;
    QStringList errors;
    std::unique_ptr<QuickScreenNavigator> navigator;

    PanelWorld()
    {
        navigator = std::make_unique<QuickScreenNavigator>(
            harness.view(), [this](const QString &text) { errors.append(text); });
    }
    bool load() { return harness.loadData("Rectangle { color: AppTheme.background }"); }

    // The shown window that a panel opened over the main one.
    QQuickWindow *panelWindow()
    {
        for (QWindow *window : QGuiApplication::topLevelWindows()) {
            if (window->isVisible() && window->transientParent() == &harness.view())
                return qobject_cast<QQuickWindow *>(window);
        }
        return nullptr;
    }

    // Opens the panel of `kind` ("files" or "folder"); the outcome is empty or nullopt when
    // nothing was chosen.
    std::shared_ptr<Outcome<QStringList>> pick(const QString &kind)
    {
        if (kind == QLatin1String("files"))
            return observe(navigator->pickFiles({}));
        return observe([](ScreenNavigator *screens) -> QCoro::Task<QStringList> {
            const std::optional<QString> folder = co_await screens->pickFolder({});
            co_return folder ? QStringList {*folder} : QStringList();
        }(navigator.get()));
    }
};

QVariantMap pickerProperties()
{
    return {
        {QStringLiteral("title"), QStringLiteral("Send notes.txt")},
        {QStringLiteral("subtitle"), QStringLiteral("1.2 KB ready to send.")},
        {QStringLiteral("rows"), QVariantList()},
    };
}

ConfirmDialogOptions unpairQuestion()
{
    ConfirmDialogOptions options;
    options.title = QStringLiteral("Unpair this device?");
    options.confirmLabel = QStringLiteral("Unpair");
    options.destructive = true;
    return options;
}

// What a screen waits for, of each kind, as one value: the sheet's result, the dialog's answer,
// the chosen files.
QCoro::Task<QVariant> present(ScreenNavigator *screens, QString kind)
{
    if (kind == QLatin1String("sheet")) {
        const QUrl sheet = ScreenNavigator::moduleUrl(
            QStringLiteral("features/sync/presentation/SyncTargetPickerSheet.qml"));
        const QVariant result = co_await screens->showSheet(sheet, pickerProperties());
        co_return result;
    }
    if (kind == QLatin1String("dialog")) {
        const bool confirmed = co_await screens->confirm(unpairQuestion());
        co_return QVariant(confirmed);
    }
    const QStringList paths = co_await screens->pickFiles({});
    co_return QVariant(paths);
}

// The item that shows `kind` is open, when it is.
QQuickItem *shownItem(const PanelWorld &world, const QString &kind)
{
    if (kind == QLatin1String("sheet"))
        return world.harness.find(QStringLiteral("pickerTitle"));
    if (kind == QLatin1String("dialog"))
        return world.harness.find(QStringLiteral("confirmButton"));
    auto *panel = world.harness.root()->window()->contentItem()->findChild<QObject *>(
        QStringLiteral("filePanel"));
    return panel && panel->property("visible").toBool()
        ? world.harness.root()->window()->contentItem()
        : nullptr;
}

} // namespace

class TestScreenNavigatorPanels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void panels_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("picker");
        QTest::addColumn<QString>("panel");
        QTest::addColumn<QString>("failure");
        QTest::newRow("files") << "files"
                               << "filePicker"
                               << "filePanel" << QuickScreenNavigator::kFilePanelFailed;
        QTest::newRow("folder") << "folder"
                                << "folderPicker"
                                << "folderPanel" << QuickScreenNavigator::kFolderPanelFailed;
    }

    void aPanelStartsAtHomeAndCancellingChoosesNothing_data() { panels_data(); }

    void aPanelStartsAtHomeAndCancellingChoosesNothing()
    {
        QFETCH(QString, kind);
        QFETCH(QString, picker);
        QFETCH(QString, panel);
        PanelWorld world;
        QVERIFY(world.load());
        const auto outcome = world.pick(kind);
        QTRY_VERIFY(world.harness.root()->window()->contentItem()->findChild<QObject *>(picker));
        QObject *dialog
            = world.harness.root()->window()->contentItem()->findChild<QObject *>(panel);
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->property("visible").toBool());
        QCOMPARE(dialog->property("currentFolder").toUrl(), QUrl::fromLocalFile(QDir::homePath()));

        // Qt's drawn panel is given a window of its own, wider than the main one, modal to it.
        QQuickWindow *room = nullptr;
        QTRY_VERIFY((room = world.panelWindow()));
        QVERIFY(room->width() > world.harness.view().width());
        QCOMPARE(room->modality(), Qt::WindowModal);
        QTRY_VERIFY(room->activeFocusItem());

        QTest::keyClick(room, Qt::Key_Escape);
        QVERIFY(waitDone(outcome));
        QTRY_VERIFY(!world.panelWindow());
        QVERIFY(outcome->value->isEmpty());
        QVERIFY(world.errors.isEmpty());
        QVERIFY2(world.harness.warnings().isEmpty(),
            qPrintable(world.harness.warnings().join(QLatin1Char('\n'))));
    }

    void aPanelThatCannotLoadEndsThePickWithAToast_data() { panels_data(); }

    void aPanelThatCannotLoadEndsThePickWithAToast()
    {
        QFETCH(QString, kind);
        QFETCH(QString, picker);
        QFETCH(QString, failure);
        PanelWorld world;
        BreakDrawnPanels broken;
        world.harness.engine().addUrlInterceptor(&broken);
        QVERIFY(world.load());
        const auto outcome = world.pick(kind);
        QVERIFY(waitDone(outcome));
        QVERIFY(outcome->value->isEmpty());
        QCOMPARE(world.errors, QStringList {failure});
        QVERIFY(!world.harness.root()->window()->contentItem()->findChild<QObject *>(picker));
        world.harness.engine().removeUrlInterceptor(&broken);
    }

    void shutdownEndsWhatIsOpen_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QVariant>("nothing");
        QTest::newRow("sheet") << "sheet" << QVariant();
        QTest::newRow("dialog") << "dialog" << QVariant(false);
        QTest::newRow("panel") << "files" << QVariant(QStringList());
    }

    void shutdownEndsWhatIsOpen()
    {
        QFETCH(QString, kind);
        QFETCH(QVariant, nothing);
        PanelWorld world;
        QVERIFY(world.load());
        const auto outcome = observe(present(world.navigator.get(), kind));
        QTRY_VERIFY(shownItem(world, kind));

        const auto shutdown = observe(world.navigator->shutdown());
        QVERIFY(waitDone(shutdown));
        // The wait has ended by the time the shut-down completes.
        QVERIFY(outcome->done);
        QCOMPARE(*outcome->value, nothing);
        QVERIFY(!shownItem(world, kind));

        // Nothing opens any more.
        const auto later = observe(present(world.navigator.get(), kind));
        QVERIFY(waitDone(later));
        QCOMPARE(*later->value, nothing);
        QVERIFY(!shownItem(world, kind));
        QVERIFY(world.errors.isEmpty());
        QVERIFY2(world.harness.warnings().isEmpty(),
            qPrintable(world.harness.warnings().join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(TestScreenNavigatorPanels)
#include "tst_screen_navigator_panels.moc"
