#pragma once

// The host's side of "paxlume/notifications" and "paxlume/notification_actions", on the
// freedesktop notification service (org.freedesktop.Notifications on the session bus).
//
// Three kinds: an incoming file waiting for approval, a pairing request and a completed transfer.
// The server numbers its notifications and keeps nothing else, so the host keeps, per identifier
// the library knows (the transfer id, "pairing_<session id>", a random one for a completed
// transfer), the server's id and the user info that an answer needs. That table is bounded; the
// oldest entry goes first, and an entry goes when the server reports the notification closed.
//
// Every D-Bus call is asynchronous. Signals are taken only from the connection that owns the
// service's name, and only for ids this host posted.

#include "host/channel_registry.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace paxlume::host {

class DesktopNotifications : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype kMaxTracked = 256;

    struct Host {
        // The library's listener on "paxlume/notification_actions".
        std::function<std::optional<EventSink>()> listener;
        // Opens a received file (the shared FileOpener in the program).
        std::function<void(const QString &path)> openSavedFile;
    };

    DesktopNotifications(QDBusConnection bus, Host host, QObject *parent = nullptr);
    ~DesktopNotifications() override;

    void addMethods(MethodTable &table);
    // At launch: asks whether a notification service answers and logs the outcome.
    void setupNotifications();

    // The server's id of the notification posted under `identifier`, once the server gave one.
    std::optional<uint> serverId(const QString &identifier) const;
    qsizetype trackedCount() const { return _tracked.size(); }

private Q_SLOTS:
    void _onActionInvoked(uint id, const QString &actionKey);
    void _onNotificationClosed(uint id, uint reason);

private:
    enum class Kind { incomingFile, pairingRequest, transferComplete };

    struct Post {
        Kind kind;
        QString identifier;
        QString title;
        QString body;
        QVariantMap userInfo;
    };

    struct Tracked {
        std::optional<uint> serverId;
        QVariantMap userInfo;
        bool cancelRequested = false;
        quint64 generation = 0;
    };

    void _post(Post post, std::shared_ptr<MethodReply> reply);
    void _send(
        const Post &post, quint64 generation, uint replacesId, const QStringList &capabilities);
    void _onNotifyAnswered(const QString &identifier, quint64 generation, std::optional<uint> id,
        Kind kind, const QString &error);
    void _cancel(const QString &identifier);
    void _forget(const QString &identifier);
    void _whenCapabilitiesKnown(std::function<void(const QStringList &)> then);
    // Replies true when the service answers, false when nobody owns its name, else "auth_error".
    void _probeService(std::function<void(std::optional<bool> granted, QString error)> done);

    QDBusConnection _bus;
    Host _host;
    std::optional<QStringList> _capabilities;
    std::vector<std::function<void(const QStringList &)>> _waitingForCapabilities;
    QHash<QString, Tracked> _tracked;
    QHash<uint, QString> _identifierByServerId;
    std::deque<QString> _order; // oldest first
    quint64 _nextGeneration = 1;
};

} // namespace paxlume::host
