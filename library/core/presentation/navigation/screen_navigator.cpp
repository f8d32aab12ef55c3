#include "core/presentation/navigation/screen_navigator.h"

#include "core/async/shared_future.h"
#include "core/logging.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace paxlume {

namespace {

constexpr auto kEngineProperty = "_paxlume_screen_navigator";

// Completes a future with the result of a sheet's, dialog's or panel's finished(result).
class PresentedResult final : public QObject {
    Q_OBJECT

public:
    explicit PresentedResult(Completer<QVariant> completer)
        : _completer(std::move(completer))
    {
    }

public Q_SLOTS:
    void finish(const QVariant &result) { _completer.complete(result); }

private:
    Completer<QVariant> _completer;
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

QuickScreenNavigator::QuickScreenNavigator(QQuickWindow &window)
    : _window(&window)
{
}

QCoro::Task<QVariant> QuickScreenNavigator::showSheet(QUrl source, QVariantMap properties)
{
    return _present(std::move(source), std::move(properties));
}

QCoro::Task<QVariant> QuickScreenNavigator::showDialog(QUrl source, QVariantMap properties)
{
    return _present(std::move(source), std::move(properties));
}

QCoro::Task<QStringList> QuickScreenNavigator::pickFiles(FilePickerOptions options)
{
    const QVariantMap properties {
        {QStringLiteral("title"), options.title},
        {QStringLiteral("multiple"), options.multiple},
    };
    const QUrl source = moduleUrl(QStringLiteral("core/presentation/widgets/AppFilePicker.qml"));
    const QVariant result = co_await _present(source, properties);
    co_return localPaths(result);
}

QCoro::Task<std::optional<QString>> QuickScreenNavigator::pickFolder(FolderPickerOptions options)
{
    const QVariantMap properties {
        {QStringLiteral("title"), options.title},
        {QStringLiteral("acceptLabel"), options.acceptLabel},
    };
    const QUrl source = moduleUrl(QStringLiteral("core/presentation/widgets/AppFolderPicker.qml"));
    const QVariant result = co_await _present(source, properties);
    const QStringList paths = localPaths(QVariantList {result});
    if (paths.isEmpty())
        co_return std::nullopt;
    co_return paths.first();
}

QCoro::Task<QVariant> QuickScreenNavigator::_present(QUrl source, QVariantMap properties)
{
    QQuickWindow *window = _window.data();
    QQmlEngine *engine = window ? qmlEngine(window->contentItem()) : nullptr;
    if (!engine && window) {
        // A QQuickView's content item has no context of its own; its root object has.
        const auto children = window->contentItem()->childItems();
        engine = children.isEmpty() ? nullptr : qmlEngine(children.first());
    }
    if (!engine)
        co_return QVariant();
    QQmlComponent component(engine, source);
    properties.insert(QStringLiteral("parent"), QVariant::fromValue(window->contentItem()));
    // Qt 6.4 crashes creating from a component that failed to load.
    QObject *presented
        = component.isReady() ? component.createWithInitialProperties(properties) : nullptr;
    if (!presented) {
        for (const auto &error : component.errors())
            qCWarning(lcShell).noquote() << error.toString();
        co_return QVariant();
    }
    // Owned by the window's content: gone with the window, which ends the wait below.
    QQmlEngine::setObjectOwnership(presented, QQmlEngine::CppOwnership);
    presented->setParent(window->contentItem());
    const QPointer<QObject> guard(presented);

    Completer<QVariant> completer;
    SharedFuture<QVariant> future = completer.future();
    auto *receiver = new PresentedResult(std::move(completer));
    receiver->setParent(presented);
    QObject::connect(presented, SIGNAL(finished(QVariant)), receiver, SLOT(finish(QVariant)));
    QMetaObject::invokeMethod(presented, "open");

    QVariant result;
    try {
        result = co_await future;
    } catch (const BrokenPromiseError &) {
        // Destroyed without finishing (the window went away).
    }
    if (guard)
        guard->deleteLater();
    co_return result;
}

} // namespace paxlume

#include "screen_navigator.moc"
