#pragma once

// In-app messages ("toasts"): a stack of cards at the top of the window, newest first, each gone
// after its own time or when the user closes or swipes it away. Any code shows one through the
// static AppNotification without a reference to a view; the cards are drawn by an overlay that a
// ToastOverlayHost in the root view inserts above everything (popups included) while toasts
// exist, and removes when the last one goes. Without a host a toast is dropped.
//
// The text is shown as plain text: toasts carry outside words (peer and file names, link errors).

#include "core/async/scheduler.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <map>

class QQmlEngine;
class QJSEngine;

namespace paxlume {

enum class AppNotificationTone { info, success, warning, error };

// Where the overlay goes: inserting can fail (no window yet), removing cannot.
class ToastOverlayHosting {
public:
    virtual ~ToastOverlayHosting() = default;
    virtual bool insertOverlay() = 0;
    virtual void removeOverlay() = 0;
};

// The shown toasts, newest first, as a list model for the overlay (roles notificationId, message,
// tone: "info", "success", "warning", "error"); one process-wide instance is the QML singleton.
class AppNotificationModel final : public QAbstractListModel {
    Q_OBJECT
    QML_NAMED_ELEMENT(AppNotificationModel)
    QML_SINGLETON
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { NotificationIdRole = Qt::UserRole + 1, MessageRole, ToneRole };

    struct Item {
        QString id;
        QString message;
        AppNotificationTone tone = AppNotificationTone::info;
    };

    explicit AppNotificationModel(Scheduler &scheduler, QObject *parent = nullptr);
    ~AppNotificationModel() override;

    // The process-wide model (real timers), owned by C++.
    static AppNotificationModel &instance();
    // QML's access to instance(); QML never takes ownership.
    static AppNotificationModel *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    void show(const QString &message, qint64 durationMs, AppNotificationTone tone);
    Q_INVOKABLE void dismiss(const QString &id);

    // The view's overlay host; a host going away calls detachOverlayHost.
    void attachOverlayHost(ToastOverlayHosting *host);
    void detachOverlayHost(ToastOverlayHosting *host);

    const QList<Item> &items() const { return _items; }
    int count() const { return int(_items.size()); }
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    Scheduler &_scheduler;
    QList<Item> _items;
    std::map<QString, TimerHandle> _timers;
    ToastOverlayHosting *_host = nullptr;
    bool _overlayShown = false;
    quint64 _counter = 0;
};

// The one way to show an in-app message. A message that is blank after trimming shows nothing.
class AppNotification {
public:
    static constexpr qint64 kInfoMs = 6'000;
    static constexpr qint64 kSuccessMs = 4'000;
    static constexpr qint64 kWarningMs = 4'000;
    static constexpr qint64 kErrorMs = 6'000;

    static void info(const QString &message) { show(message, kInfoMs); }
    static void success(const QString &message)
    {
        show(message, kSuccessMs, AppNotificationTone::success);
    }
    static void warning(const QString &message)
    {
        show(message, kWarningMs, AppNotificationTone::warning);
    }
    static void error(const QString &message)
    {
        show(message, kErrorMs, AppNotificationTone::error);
    }
    static void show(const QString &message, qint64 durationMs,
        AppNotificationTone tone = AppNotificationTone::info)
    {
        AppNotificationModel::instance().show(message, durationMs, tone);
    }
    static void dismiss(const QString &id) { AppNotificationModel::instance().dismiss(id); }
};

} // namespace paxlume
