#include "core/presentation/navigation/screen_navigator.h"

#include "core/async/shared_future.h"
#include "core/logging.h"
#include "core/presentation/widgets/app_notification.h"

#include <QDir>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include <algorithm>
#include <memory>
#include <utility>

namespace paxlume {

namespace {

constexpr auto kEngineProperty = "_paxlume_screen_navigator";

// Completes a future with the result of a sheet's, dialog's or panel's finished(result).
class PresentedResult final : public QObject {
    Q_OBJECT

public:
    // `failed` is set before the result when the object says it could not be shown.
    PresentedResult(Completer<QVariant> completer, std::shared_ptr<bool> failed)
        : _completer(std::move(completer))
        , _failed(std::move(failed))
    {
    }

public Q_SLOTS:
    void finish(const QVariant &result) { _completer.complete(result); }
    void fail()
    {
        *_failed = true;
        _completer.complete(QVariant());
    }

private:
    Completer<QVariant> _completer;
    std::shared_ptr<bool> _failed;
};

QStringList localPaths(const QVariant &urls)
{
    QStringList paths;
    for (const QVariant &value : urls.toList()) {
        const QUrl url = value.toUrl();
        const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
        if (!path.isEmpty())
            paths.append(path);
    }
    return paths;
}

// Qt's drawn panel can be made: its QML and every module it imports load. Qt 6.4 crashes
// opening a panel whose drawn form failed to load (it reads the selection of a panel it never
// made), so this is asked before a panel opens. The file is the one Qt itself loads, by the same
// URL, so the engine's style selectors pick the same variant.
bool drawnPanelLoads(QQmlEngine &engine, const QString &dialogType)
{
    const auto loads = [&](QQmlComponent &probe) {
        if (probe.isReady())
            return true;
        for (const auto &error : probe.errors())
            qCWarning(lcShell).noquote()
                << "The" << dialogType << "panel cannot load:" << error.toString();
        return false;
    };
    // The import brings the module's files into the resources.
    QQmlComponent module(&engine);
    module.setData("import QtQml\nimport QtQuick.Dialogs.quickimpl\nQtObject {}\n",
        QUrl(QStringLiteral("qrc:/paxlume/PanelProbe.qml")));
    if (!loads(module))
        return false;
    QQmlComponent panel(&engine,
        QUrl(QStringLiteral("qrc:/qt-project.org/imports/QtQuick/Dialogs/quickimpl/qml/")
            + dialogType + QStringLiteral(".qml")));
    return loads(panel);
}

// Qt gives its drawn panel to the window it opens in, as a child, and a closed one stays there.
QObject *openDrawnPanel(QQuickWindow &window)
{
    for (QObject *child : window.children()) {
        if ((child->inherits("QQuickFileDialogImpl") || child->inherits("QQuickFolderDialogImpl"))
            && child->property("visible").toBool())
            return child;
    }
    return nullptr;
}

// Moves a popup into `parent`'s window, centred on it. Centring only holds on the popup's own
// parent, so it lets go before the parent changes.
void placePopup(QObject *popup, QQuickItem *parent)
{
    auto *anchors = popup->property("anchors").value<QObject *>();
    if (anchors)
        anchors->setProperty("centerIn", QVariant::fromValue<QQuickItem *>(nullptr));
    popup->setProperty("parent", QVariant::fromValue(parent));
    if (anchors)
        anchors->setProperty("centerIn", QVariant::fromValue(parent));
}

// Qt's drawn file or folder panel opens inside the window that asked for it and no wider than
// it: in the 450-point main window each file's size and date are drawn over each other. Where
// the panel is drawn (no desktop dialog service gives the platform's own), it moves into this
// window, larger than the main one and modal to it, and fills it; when it closes it goes back,
// as Qt left it, and this window goes.
class DrawnPanelRoom final : public QQuickWindow {
    Q_OBJECT

public:
    static constexpr QSize kSize {760, 600};

    DrawnPanelRoom(QQuickWindow &home, QObject *panel)
        : _home(&home)
        , _panel(panel)
    {
        setTitle(panel->property("title").toString());
        setFlag(Qt::Dialog);
        setTransientParent(&home);
        setModality(Qt::WindowModal);
        setGeometry(_frameOver(home));
        connect(panel, SIGNAL(closed()), this, SLOT(_giveBack()));
        connect(panel, &QObject::destroyed, this, &QObject::deleteLater);
        connect(&home, &QObject::destroyed, this, &QObject::deleteLater);
        connect(this, &QWindow::widthChanged, this, &DrawnPanelRoom::_fill);
        connect(this, &QWindow::heightChanged, this, &DrawnPanelRoom::_fill);
        placePopup(panel, contentItem());
        _fill();
        // Keys (Escape, the arrows) go where the panel now is.
        QMetaObject::invokeMethod(panel, "forceActiveFocus");
    }

protected:
    // Closed from outside (the window manager): the pick is cancelled, as Escape cancels it.
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::Close && _panel && _panel->property("visible").toBool())
            QMetaObject::invokeMethod(_panel, "reject");
        return QQuickWindow::event(event);
    }

private Q_SLOTS:
    void _fill()
    {
        if (!_panel)
            return;
        _panel->setProperty("width", width());
        _panel->setProperty("height", height());
    }

    void _giveBack()
    {
        if (_panel && _home) {
            placePopup(_panel, _home->contentItem());
            const QMetaObject *type = _panel->metaObject();
            for (const char *name : {"width", "height"})
                type->property(type->indexOfProperty(name)).reset(_panel);
        }
        hide();
        deleteLater();
    }

private:
    // Centred over the main window, inside the screen's free area.
    static QRect _frameOver(const QQuickWindow &home)
    {
        QRect frame(QPoint(), kSize);
        frame.moveCenter(home.geometry().center());
        if (const QScreen *screen = home.screen()) {
            const QRect area = screen->availableGeometry();
            frame.setSize(frame.size().boundedTo(area.size()));
            frame.moveLeft(std::clamp(frame.left(), area.left(), area.right() + 1 - frame.width()));
            frame.moveTop(std::clamp(frame.top(), area.top(), area.bottom() + 1 - frame.height()));
        }
        return frame;
    }

    QPointer<QQuickWindow> _home;
    QPointer<QObject> _panel;
};

void giveADrawnPanelItsRoom(QQuickWindow &window)
{
    QObject *panel = openDrawnPanel(window);
    if (!panel)
        return;
    auto *room = new DrawnPanelRoom(window, panel);
    room->show();
    room->requestActivate();
}

} // namespace

QCoro::Task<bool> ScreenNavigator::confirm(ConfirmDialogOptions options)
{
    const QVariantMap properties {
        {QStringLiteral("title"), options.title},
        {QStringLiteral("text"), options.text},
        {QStringLiteral("cancelLabel"), options.cancelLabel},
        {QStringLiteral("confirmLabel"), options.confirmLabel},
        {QStringLiteral("destructive"), options.destructive},
    };
    const QUrl source = moduleUrl(QStringLiteral("core/presentation/widgets/AppConfirmDialog.qml"));
    const QVariant result = co_await showDialog(source, properties);
    co_return result.typeId() == QMetaType::Bool &&result.toBool();
}

QUrl ScreenNavigator::moduleUrl(const QString &path)
{
    return QUrl(QStringLiteral("qrc:/qt/qml/Paxlume/Ui/") + path);
}

ScreenNavigator *ScreenNavigator::of(const QObject *engine)
{
    if (!engine)
        return nullptr;
    return static_cast<ScreenNavigator *>(engine->property(kEngineProperty).value<void *>());
}

void ScreenNavigator::attach(QObject &engine, ScreenNavigator *navigator)
{
    engine.setProperty(kEngineProperty, QVariant::fromValue(static_cast<void *>(navigator)));
}

QuickScreenNavigator::QuickScreenNavigator(
    QQuickWindow &window, std::function<void(const QString &)> showError)
    : _window(&window)
    , _showError(std::move(showError))
{
    if (!_showError)
        _showError = [](const QString &message) { AppNotification::error(message); };
}

QCoro::Task<QVariant> QuickScreenNavigator::showSheet(QUrl source, QVariantMap properties)
{
    const Presented presented = co_await _present(std::move(source), std::move(properties));
    co_return presented.result;
}

QCoro::Task<QVariant> QuickScreenNavigator::showDialog(QUrl source, QVariantMap properties)
{
    const Presented presented = co_await _present(std::move(source), std::move(properties));
    co_return presented.result;
}

QCoro::Task<QStringList> QuickScreenNavigator::pickFiles(FilePickerOptions options)
{
    const QVariantMap properties {
        {QStringLiteral("title"), options.title},
        {QStringLiteral("multiple"), options.multiple},
    };
    const std::optional<QVariant> result
        = co_await _presentPanel(QStringLiteral("core/presentation/widgets/AppFilePicker.qml"),
            properties, QStringLiteral("FileDialog"), QString::fromUtf8(kFilePanelFailed));
    co_return result ? localPaths(*result) : QStringList();
}

QCoro::Task<std::optional<QString>> QuickScreenNavigator::pickFolder(FolderPickerOptions options)
{
    const QVariantMap properties {
        {QStringLiteral("title"), options.title},
        {QStringLiteral("acceptLabel"), options.acceptLabel},
    };
    const std::optional<QVariant> result
        = co_await _presentPanel(QStringLiteral("core/presentation/widgets/AppFolderPicker.qml"),
            properties, QStringLiteral("FolderDialog"), QString::fromUtf8(kFolderPanelFailed));
    const QStringList paths = result ? localPaths(QVariantList {*result}) : QStringList();
    if (paths.isEmpty())
        co_return std::nullopt;
    co_return paths.first();
}

QCoro::Task<std::optional<QVariant>> QuickScreenNavigator::_presentPanel(
    QString path, QVariantMap properties, QString dialogType, QString failure)
{
    QQmlEngine *engine = _engine();
    if (!engine)
        co_return std::nullopt;
    const auto self = _window;
    if (!drawnPanelLoads(*engine, dialogType)) {
        _showError(failure);
        co_return std::nullopt;
    }
    properties.insert(QStringLiteral("folder"), QUrl::fromLocalFile(QDir::homePath()));
    const auto presentations = _presentations;
    const Presented presented
        = co_await _present(moduleUrl(path), std::move(properties), giveADrawnPanelItsRoom);
    if (!presented.shown) {
        // Gone with its window, or ended by the quit: nobody is left to tell.
        if (self && !presentations->shutDown)
            _showError(failure);
        co_return std::nullopt;
    }
    co_return presented.result;
}

QCoro::Task<void> QuickScreenNavigator::shutdown()
{
    const auto presentations = _presentations;
    presentations->shutDown = true;
    // Each one's wait then ends as when its window goes (the object deleted unfinished).
    for (const QPointer<QObject> &shown : std::as_const(presentations->shown)) {
        if (shown)
            shown->deleteLater();
    }
    if (presentations->waiting == 0)
        co_return;
    if (!presentations->allEnded)
        presentations->allEnded.emplace();
    const SharedFuture<void> allEnded = presentations->allEnded->future();
    co_await allEnded;
}

QQmlEngine *QuickScreenNavigator::_engine() const
{
    QQuickWindow *window = _window.data();
    QQmlEngine *engine = window ? qmlEngine(window->contentItem()) : nullptr;
    if (!engine && window) {
        // A QQuickView's content item has no context of its own; its root object has.
        const auto children = window->contentItem()->childItems();
        engine = children.isEmpty() ? nullptr : qmlEngine(children.first());
    }
    return engine;
}

QCoro::Task<QuickScreenNavigator::Presented> QuickScreenNavigator::_present(
    QUrl source, QVariantMap properties, std::function<void(QQuickWindow &)> opened)
{
    QQuickWindow *window = _window.data();
    QQmlEngine *engine = _engine();
    const auto presentations = _presentations;
    if (!engine || presentations->shutDown)
        co_return Presented {};
    QQmlComponent component(engine, source);
    properties.insert(QStringLiteral("parent"), QVariant::fromValue(window->contentItem()));
    // Qt 6.4 crashes creating from a component that failed to load.
    QObject *presented
        = component.isReady() ? component.createWithInitialProperties(properties) : nullptr;
    if (!presented) {
        for (const auto &error : component.errors())
            qCWarning(lcShell).noquote() << error.toString();
        co_return Presented {};
    }
    // Owned by the window's content: gone with the window, which ends the wait below.
    QQmlEngine::setObjectOwnership(presented, QQmlEngine::CppOwnership);
    presented->setParent(window->contentItem());
    const QPointer<QObject> guard(presented);

    Completer<QVariant> completer;
    SharedFuture<QVariant> future = completer.future();
    const auto failed = std::make_shared<bool>(false);
    auto *receiver = new PresentedResult(std::move(completer), failed);
    receiver->setParent(presented);
    QObject::connect(presented, SIGNAL(finished(QVariant)), receiver, SLOT(finish(QVariant)));
    if (presented->metaObject()->indexOfSignal("failed()") >= 0)
        QObject::connect(presented, SIGNAL(failed()), receiver, SLOT(fail()));
    QMetaObject::invokeMethod(presented, "open");
    presentations->shown.append(guard);
    ++presentations->waiting;
    if (opened)
        opened(*window);

    Presented outcome;
    try {
        outcome.result = co_await future;
        outcome.shown = !*failed;
    } catch (const BrokenPromiseError &) {
        // Destroyed without finishing (the window went away, or shutdown()).
    }
    if (guard)
        guard->deleteLater();
    presentations->shown.removeIf([presented](const QPointer<QObject> &shown) {
        return !shown || shown.data() == presented;
    });
    if (--presentations->waiting == 0 && presentations->allEnded) {
        const Completer<void> allEnded = *std::exchange(presentations->allEnded, std::nullopt);
        allEnded.complete();
    }
    co_return outcome;
}

} // namespace paxlume

#include "screen_navigator.moc"
