/*
 * Registers itself with the notification model once its QML is complete, and creates or removes
 * the toast overlay through insertOverlay() and removeOverlay(). The overlay pointer clears itself
 * if the item is destroyed elsewhere.
 */
#include "core/presentation/widgets/toast_overlay_host.h"

#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>

namespace paxlume {

namespace {

Q_LOGGING_CATEGORY(lcToasts, "paxlume.ui.toasts")

const QUrl kOverlaySource(
    QStringLiteral("qrc:/qt/qml/Paxlume/Ui/core/presentation/widgets/ToastOverlay.qml"));

} // namespace

ToastOverlayHost::ToastOverlayHost(QQuickItem *parent)
    : QQuickItem(parent)
{
}

ToastOverlayHost::~ToastOverlayHost()
{
    // Detached first, so the model no longer holds this host while the overlay is destroyed.
    AppNotificationModel::instance().detachOverlayHost(this);
    delete _overlay.data();
}

void ToastOverlayHost::componentComplete()
{
    QQuickItem::componentComplete();
    AppNotificationModel::instance().attachOverlayHost(this);
}

bool ToastOverlayHost::insertOverlay()
{
    QQmlEngine *engine = qmlEngine(this);
    if (!engine || !window())
        return false;
    QQmlComponent component(engine, kOverlaySource);
    if (component.isError()) {
        qCWarning(lcToasts).noquote() << component.errorString();
        return false;
    }
    // Creation is split in two so that the item already has its parents, and through them a
    // window, when its completion handlers run in completeCreate().
    QObject *object = component.beginCreate(qmlContext(this));
    auto *item = qobject_cast<QQuickItem *>(object);
    if (!item) {
        delete object;
        return false;
    }
    // In this window until it moves itself to the window's overlay layer as it completes.
    item->setParent(this);
    item->setParentItem(this);
    component.completeCreate();
    _overlay = item;
    return true;
}

void ToastOverlayHost::removeOverlay()
{
    // Deletion waits for the event loop, so the overlay may ask for its own removal from one of
    // its handlers.
    if (_overlay)
        _overlay->deleteLater();
    _overlay.clear();
}

} // namespace paxlume
