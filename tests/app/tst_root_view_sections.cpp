// The root view as the program builds it, with every home page and section page composed by the
// real start-up (not fixture pages): the setup wizard, then each dashboard section in turn, then
// the account page. Any QML warning on the way fails the test, as does a section that shows
// nothing (a page whose creation failed leaves its slot empty).

#include "support/app_harness.h"
#include "support/quick_item_search.h"

#include "app/app_screens.h"
#include "core/presentation/providers/app_providers.h"
#include "core/services/sync_runtime_service.h"
#include "features/dashboard/presentation/dashboard_notifier.h"

#include <QMutex>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

constexpr int kTimeoutMs = 60'000;

// Every warning that comes from QML (the engine's own categories, or a message naming a .qml
// file) while the test runs.
struct QmlWarnings {
    QMutex mutex;
    QStringList lines;
    QtMessageHandler previous = nullptr;
};

QmlWarnings &qmlWarnings()
{
    static QmlWarnings warnings;
    return warnings;
}

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QmlWarnings &warnings = qmlWarnings();
    const QLatin1String category(context.category ? context.category : "");
    const bool fromQml = category == QLatin1String("qml") || category == QLatin1String("js")
        || category.startsWith(QLatin1String("qt.qml")) || message.contains(QLatin1String(".qml"));
    if (type != QtDebugMsg && type != QtInfoMsg && fromQml) {
        QMutexLocker lock(&warnings.mutex);
        warnings.lines.append(message);
    }
    if (warnings.previous)
        warnings.previous(type, context, message);
}

QStringList takeWarnings()
{
    QMutexLocker lock(&qmlWarnings().mutex);
    return std::exchange(qmlWarnings().lines, {});
}

bool hasWarnings()
{
    QMutexLocker lock(&qmlWarnings().mutex);
    return !qmlWarnings().lines.isEmpty();
}

// The page a section slot's loader made, or none.
QQuickItem *sectionContent(QQuickItem *root, int index)
{
    QQuickItem *slot = findItem(root, QStringLiteral("sectionPage%1").arg(index));
    if (!slot || slot->childItems().isEmpty())
        return nullptr;
    return slot->childItems().first()->property("item").value<QQuickItem *>();
}

} // namespace

class TestRootViewSections : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        qmlWarnings().previous = qInstallMessageHandler(recordMessage);
    }

    void cleanupTestCase() { qInstallMessageHandler(qmlWarnings().previous); }

    void everyPageOfTheProgramLoadsWithoutWarnings()
    {
        AppHarness harness;
        harness.view.show();
        harness.start();
        QTRY_VERIFY_WITH_TIMEOUT(harness.app->rootItem() || harness.app->hasFailed(), kTimeoutMs);
        QVERIFY(!harness.app->hasFailed());
        QQuickItem *root = harness.app->rootItem();

        // Not set up yet: the wizard.
        QTRY_VERIFY_WITH_TIMEOUT(findItem(root, QStringLiteral("setupPanel")), kTimeoutMs);
        QVERIFY2(takeWarnings().isEmpty(), "warnings while the wizard loaded");

        awaitResult(harness.app->runtime()->engine().completeOnboarding(QStringLiteral("Desk")),
            kTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(sectionContent(root, 0), kTimeoutMs);

        DashboardNotifier &dashboard = dashboardNotifierProvider(*harness.app->providers());
        for (int index : {1, 2, 3, 0}) {
            dashboard.selectSectionAt(index);
            // A page that cannot be made says so with a warning, and its slot stays empty.
            QTRY_VERIFY_WITH_TIMEOUT(sectionContent(root, index) || hasWarnings(), kTimeoutMs);
            QVERIFY2(sectionContent(root, index),
                qPrintable(QStringLiteral("section %1 shows nothing: %2")
                               .arg(index)
                               .arg(takeWarnings().join(QLatin1Char('\n')))));
            // The old page has faded out and gone.
            QTRY_VERIFY_WITH_TIMEOUT(
                !findItem(root, QStringLiteral("sectionPage%1").arg(index == 0 ? 3 : index - 1)),
                kTimeoutMs);
            const QStringList warnings = takeWarnings();
            QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
        }

        // The history section's notifier, as the pages find it, opens saved files on the host.
        harness.host.answerValue(
            QStringLiteral("paxlume/file_ingress"), QStringLiteral("openSavedFile"));
        const int screensType = qmlTypeId("Paxlume.Ui", 1, 0, "AppScreens");
        auto *screens = harness.view.engine()->singletonInstance<AppScreens *>(screensType);
        QVERIFY(screens);
        HistoryNotifier *history = screens->history();
        QVERIFY(history);
        FileTransferRecord saved;
        saved.transferId = QStringLiteral("t1");
        saved.savedPath = QStringLiteral("/tmp/saved.txt");
        awaitResult(history->openTransferBundle(HistoryTransferBundle {{saved}}), kTimeoutMs);
        QCOMPARE(harness.host
                     .calls(QStringLiteral("paxlume/file_ingress"), QStringLiteral("openSavedFile"))
                     .size(),
            1);

        // The account page, as the settings' account card pushes it.
        QVariant pushed;
        QVERIFY(QMetaObject::invokeMethod(root, "pushAuthPage", Q_RETURN_ARG(QVariant, pushed),
            Q_ARG(QVariant, QString()), Q_ARG(QVariant, QString())));
        QVERIFY(pushed.value<QQuickItem *>());
        const QStringList warnings = takeWarnings();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(TestRootViewSections)
#include "tst_root_view_sections.moc"
