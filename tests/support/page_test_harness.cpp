/*
 * Drives one QQuickView per harness: load or loadData puts a root item into it, _finishLoad shows
 * it, and lookups and input then work on the live scene. Lookups share one walk over the visual
 * children, which skips hidden branches. Warnings go through a process-wide message handler that
 * the first living harness installs and the last one restores, so harnesses alive together share
 * one log.
 */
#include "support/page_test_harness.h"

#include "core/presentation/theme/app_theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace paxlume::test {

namespace {

// Warning messages that name a QML file, from every harness of the process.
struct WarningLog {
    QMutex mutex;
    QStringList lines;
    // The handler in place before the first harness; recordMessage still passes messages on to it.
    QtMessageHandler previous = nullptr;
    int harnesses = 0;
};

WarningLog &warningLog()
{
    static WarningLog log;
    return log;
}

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    WarningLog &log = warningLog();
    if (type != QtDebugMsg && type != QtInfoMsg && message.contains(QLatin1String(".qml"))) {
        QMutexLocker lock(&log.mutex);
        log.lines.append(message);
    }
    if (log.previous)
        log.previous(type, context, message);
}

// The control classes are private to Qt, so they are matched by class name; a custom item counts
// once it takes part in Tab focus.
bool isControl(const QQuickItem *item)
{
    return item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextInput")
        || item->inherits("QQuickTextEdit") || item->inherits("QQuickComboBox")
        || item->inherits("QQuickSlider") || item->inherits("QQuickSpinBox")
        || item->activeFocusOnTab();
}

bool isShown(const QQuickItem *item)
{
    return item->isVisible() && item->opacity() > 0 && item->width() > 0 && item->height() > 0;
}

void collect(QQuickItem *item, const std::function<void(QQuickItem *)> &visit)
{
    // isVisible is the effective value, so a hidden item's children are hidden too and the branch
    // can be skipped.
    if (!item || !item->isVisible())
        return;
    visit(item);
    for (QQuickItem *child : item->childItems())
        collect(child, visit);
}

} // namespace

PageHarness::PageHarness(QSize size)
{
    // The graphics API must be set before the first window's scene graph starts; the static
    // initializer runs this once per process, ahead of the first view.
    static const bool rendererChosen = [] {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        applyAppControlsStyle();
        return true;
    }();
    Q_UNUSED(rendererChosen);
    WarningLog &log = warningLog();
    {
        QMutexLocker lock(&log.mutex);
        if (log.harnesses++ == 0) {
            // A second harness started while the first lives keeps the lines already logged.
            log.lines.clear();
            log.previous = qInstallMessageHandler(recordMessage);
        }
    }
    _view = std::make_unique<QQuickView>();
    _view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    _view->setResizeMode(QQuickView::SizeRootObjectToView);
    _view->resize(size);
    ScreenNavigator::attach(*_view->engine(), &navigator);
}

PageHarness::~PageHarness()
{
    // The engine belongs to the view, so the navigator is detached before the view goes. The
    // handler is restored last, which lets warnings from tearing down the scene still be logged.
    ScreenNavigator::attach(*_view->engine(), nullptr);
    _view.reset();
    WarningLog &log = warningLog();
    QMutexLocker lock(&log.mutex);
    if (--log.harnesses == 0) {
        qInstallMessageHandler(log.previous);
        log.previous = nullptr;
    }
}

bool PageHarness::load(const QString &modulePath, const QVariantMap &properties)
{
    // setSource creates the root object, so the initial properties have to be in place first.
    _view->setInitialProperties(properties);
    _view->setSource(ScreenNavigator::moduleUrl(modulePath));
    return _finishLoad(properties);
}

bool PageHarness::loadData(const QByteArray &qml, const QVariantMap &properties)
{
    // The view keeps the component: it lives as long as the view.
    auto *component = new QQmlComponent(_view->engine(), _view.get());
    // The .qml name makes errors in this text pass the filter in recordMessage.
    const QUrl url(QStringLiteral("qrc:/test/Inline.qml"));
    component->setData("import QtQuick\nimport QtQuick.Layouts\nimport Paxlume.Ui\n" + qml, url);
    if (!component->isReady()) {
        // Recorded by the message handler (each names its .qml file).
        for (const auto &error : component->errors())
            qWarning().noquote() << error.toString();
        return false;
    }
    QObject *object = component->createWithInitialProperties(properties, _view->rootContext());
    auto *item = qobject_cast<QQuickItem *>(object);
    if (!item) {
        // A root that is not an item is still owned here; after a failed creation this deletes
        // null, which does nothing.
        delete object;
        return false;
    }
    _view->setContent(url, component, item);
    return _finishLoad(properties);
}

bool PageHarness::_finishLoad(const QVariantMap &)
{
    if (!_view->rootObject()) {
        for (const auto &error : _view->errors())
            qWarning().noquote() << error.toString();
        return false;
    }
    _view->show();
    _view->requestActivate();
    return QTest::qWaitForWindowExposed(_view.get());
}

QList<QQuickItem *> PageHarness::findAll(const QString &objectName) const
{
    QList<QQuickItem *> found;
    collect(_view->contentItem(), [&](QQuickItem *item) {
        if (item->objectName() == objectName)
            found.append(item);
    });
    return found;
}

QQuickItem *PageHarness::find(const QString &objectName) const
{
    // value(0) on an empty list gives a null pointer.
    return findAll(objectName).value(0);
}

void PageHarness::click(QQuickItem *item)
{
    // QVERIFY2 and QTRY_VERIFY2 return only from this method: the test is marked failed but the
    // caller goes on.
    QVERIFY2(item, "no item to click");
    const auto centre
        = [item] { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)); };
    // An item still sliding in (a sheet) is clicked once it is inside the window.
    QTRY_VERIFY2(QRectF(QPointF(), _view->size()).contains(centre()),
        qPrintable(QStringLiteral("%1 is outside the window").arg(item->objectName())));
    QTest::mouseClick(_view.get(), Qt::LeftButton, Qt::NoModifier, centre().toPoint());
}

void PageHarness::key(Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    QTest::keyClick(_view.get(), key, modifiers);
}

bool PageHarness::tabTo(QQuickItem *item)
{
    // Focus is checked before each press, so an item that already has it costs none; the check
    // after the loop covers the 50th press.
    for (int presses = 0; item && presses < 50; ++presses) {
        if (item->hasActiveFocus())
            return true;
        key(Qt::Key_Tab);
    }
    return item && item->hasActiveFocus();
}

QStringList PageHarness::warnings() const
{
    QMutexLocker lock(&warningLog().mutex);
    return warningLog().lines;
}

QString PageHarness::accessibleName(QQuickItem *item)
{
    QQmlContext *context = qmlContext(item);
    if (!context)
        return {};
    QQmlExpression expression(context, item, QStringLiteral("Accessible.name"));
    bool undefined = false;
    const QVariant value = expression.evaluate(&undefined);
    return undefined ? QString() : value.toString();
}

QStringList PageHarness::unnamedControls() const
{
    QStringList unnamed;
    collect(_view->contentItem(), [&](QQuickItem *item) {
        // trimmed makes a name of blanks count as missing.
        if (!isShown(item) || !isControl(item) || !accessibleName(item).trimmed().isEmpty())
            return;
        const QPointF at = item->mapToScene(QPointF());
        const QString name = item->objectName().isEmpty()
            ? QString::fromLatin1(item->metaObject()->className())
            : item->objectName();
        unnamed.append(QStringLiteral("%1 at %2,%3").arg(name).arg(at.x()).arg(at.y()));
    });
    return unnamed;
}

bool PageHarness::savePreview(const QString &page)
{
    const QImage image = _view->grabWindow();
    if (image.isNull())
        return false;
    const QString path = QDir(QCoreApplication::applicationDirPath())
                             .filePath(page + QStringLiteral("-preview.png"));
    return image.save(path);
}

} // namespace paxlume::test
