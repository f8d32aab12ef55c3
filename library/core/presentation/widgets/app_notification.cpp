/*
 * Keeps the list of shown toasts and ties it to two other things: one timer per toast and one
 * overlay on the attached host. Showing a toast first makes sure the overlay is up, then adds a
 * row and schedules its dismissal; the timer and the user's close both end in the same dismiss
 * path, which takes the overlay down once the list is empty. The overlay flag is set only while a
 * host is attached.
 */
#include "core/presentation/widgets/app_notification.h"

#include <QJSEngine>

namespace paxlume {

namespace {

QString toneName(AppNotificationTone tone)
{
    switch (tone) {
    case AppNotificationTone::info:
        return QStringLiteral("info");
    case AppNotificationTone::success:
        return QStringLiteral("success");
    case AppNotificationTone::warning:
        return QStringLiteral("warning");
    case AppNotificationTone::error:
        return QStringLiteral("error");
    }
    // Reached only by a value outside the enumerators, which then reads as info.
    return QStringLiteral("info");
}

} // namespace

AppNotificationModel::AppNotificationModel(Scheduler &scheduler, QObject *parent)
    : QAbstractListModel(parent)
    , _scheduler(scheduler)
{
}

AppNotificationModel::~AppNotificationModel() = default;

AppNotificationModel &AppNotificationModel::instance()
{
    // Never destroyed: toasts may be shown until the very end of the process.
    static auto *const scheduler = new QtScheduler();
    static auto *const model = new AppNotificationModel(*scheduler);
    return *model;
}

AppNotificationModel *AppNotificationModel::create(QQmlEngine *, QJSEngine *)
{
    AppNotificationModel *model = &instance();
    QJSEngine::setObjectOwnership(model, QJSEngine::CppOwnership);
    return model;
}

void AppNotificationModel::show(const QString &message, qint64 durationMs, AppNotificationTone tone)
{
    const QString text = message.trimmed();
    if (text.isEmpty())
        return;
    // The overlay comes before the row, so a failed insert leaves the list untouched and the next
    // call tries again.
    if (!_overlayShown) {
        if (!_host || !_host->insertOverlay())
            return;
        _overlayShown = true;
    }
    // The counter keeps ids distinct within one millisecond: at clock 5000 with counter 2 the id
    // is notif_5000000_2.
    const QString id
        = QStringLiteral("notif_%1_%2").arg(_scheduler.clock().nowMs() * 1000).arg(_counter++);
    beginInsertRows({}, 0, 0);
    _items.prepend({id, text, tone});
    endInsertRows();
    Q_EMIT countChanged();
    _timers.erase(id);
    _timers.emplace(id, _scheduler.schedule(durationMs, [this, id] { dismiss(id); }));
}

void AppNotificationModel::dismiss(const QString &notificationId)
{
    const QString id = notificationId; // the argument may live in the timer being erased
    // Erasing the handle cancels the timer (a no-op when it is the timer running this).
    _timers.erase(id);
    // Walks from the end so that removing a row does not shift those still to be checked; an
    // unknown id removes nothing.
    for (qsizetype row = _items.size() - 1; row >= 0; --row) {
        if (_items.at(row).id != id)
            continue;
        beginRemoveRows({}, int(row), int(row));
        _items.removeAt(row);
        endRemoveRows();
        Q_EMIT countChanged();
    }
    if (_items.isEmpty() && _overlayShown) {
        _overlayShown = false;
        if (_host)
            _host->removeOverlay();
    }
}

void AppNotificationModel::attachOverlayHost(ToastOverlayHosting *host)
{
    if (_host == host)
        return;
    // The old host must drop its overlay before the pointer to it is replaced.
    if (_host && _overlayShown)
        _host->removeOverlay();
    _overlayShown = false;
    _host = host;
    // Toasts that outlived the previous host appear on the new one; if this insert fails, the next
    // show retries.
    if (_host && !_items.isEmpty())
        _overlayShown = _host->insertOverlay();
}

void AppNotificationModel::detachOverlayHost(ToastOverlayHosting *host)
{
    if (_host != host)
        return;
    // The departing host gets no removeOverlay call; remaining toasts keep their timers.
    _host = nullptr;
    _overlayShown = false;
}

int AppNotificationModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(_items.size());
}

QVariant AppNotificationModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= _items.size())
        return {};
    const Item &item = _items.at(index.row());
    switch (role) {
    case NotificationIdRole:
        return item.id;
    case Qt::DisplayRole:
    case MessageRole:
        return item.message;
    case ToneRole:
        return toneName(item.tone);
    default:
        return {};
    }
}

QHash<int, QByteArray> AppNotificationModel::roleNames() const
{
    return {{NotificationIdRole, "notificationId"}, {MessageRole, "message"}, {ToneRole, "tone"}};
}

} // namespace paxlume
