/*
 * Shows the library's notifications through the desktop's D-Bus notification service and turns the
 * user's button presses into events or a file opening. A post is tracked under its identifier,
 * waits until the server's capabilities are known, is sent, and receives its server id when the
 * answer arrives. Every D-Bus call is asynchronous, so a cancel or a newer post can overtake an
 * answer; a generation number per post and a cancel flag settle those cases. The tracked entries,
 * the map from server id to identifier and the posting order must change together.
 */
#include "host/desktop_notifications.h"

#include "channels/argument_reader.h"
#include "contract/host_channels.h"
#include "host/host_log.h"
#include "packaging/app_icon.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QPointer>
#include <QUuid>

#include <algorithm>

namespace paxlume::host {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// The same keys are offered in _send() and compared in _onActionInvoked(). "default" is the key a
// server reports when the notification itself is clicked, not one of its buttons.
const QString kDefaultAction = QStringLiteral("default");
const QString kAcceptTransferAction = QStringLiteral("ACCEPT_TRANSFER_ACTION");
const QString kRejectTransferAction = QStringLiteral("REJECT_TRANSFER_ACTION");
const QString kAcceptPairingAction = QStringLiteral("ACCEPT_PAIRING_ACTION");
const QString kRejectPairingAction = QStringLiteral("REJECT_PAIRING_ACTION");
const QString kOpenTransferFileAction = QStringLiteral("OPEN_TRANSFER_FILE_ACTION");

// The keys of what each posted notification keeps for its actions (host-side only).
const QString kTransferIdKey = QStringLiteral("transferId");
const QString kPairingSessionIdKey = QStringLiteral("pairingSessionId");
const QString kSavedPathKey = QStringLiteral("savedPath");

// Body markup as notification servers read it: only these three characters are special.
QString escapeMarkup(const QString &text)
{
    // Built in a new string in one pass, so the ampersand of an inserted entity is not escaped a
    // second time.
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&')
            escaped += QStringLiteral("&amp;");
        else if (c == u'<')
            escaped += QStringLiteral("&lt;");
        else if (c == u'>')
            escaped += QStringLiteral("&gt;");
        else
            escaped += c;
    }
    return escaped;
}

QString stringValue(const QVariantMap &map, const QString &key)
{
    // A missing key and a value of another type both give an empty string, which the caller treats
    // as absent.
    const auto it = map.constFind(key);
    return it != map.constEnd() && it->typeId() == QMetaType::QString ? it->toString() : QString();
}

QDBusMessage serviceCall(const QString &method)
{
    // Gives the call without arguments; callers append theirs in the order the method expects.
    return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

} // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, Host host, QObject *parent)
    : QObject(parent)
    , _bus(std::move(bus))
    , _host(std::move(host))
{
    // Connected by service name: QtDBus passes on signals of the name's current owner only.
    _bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
        SLOT(_onActionInvoked(uint, QString)));
    _bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
        SLOT(_onNotificationClosed(uint, uint)));
    // A new server knows other capabilities and none of our ids.
    auto *watcher
        = new QDBusServiceWatcher(kService, _bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] {
        // Posts still waiting for capabilities are dropped by this too, because _send() no longer
        // finds their entry. The generation counter is not reset, so a late answer from the old
        // server cannot match an entry posted afterwards.
        _capabilities.reset();
        _tracked.clear();
        _identifierByServerId.clear();
        _order.clear();
    });
}

DesktopNotifications::~DesktopNotifications() = default;

std::optional<uint> DesktopNotifications::serverId(const QString &identifier) const
{
    // None stands for two cases: an identifier that is not tracked, and one whose server id has
    // not arrived yet.
    const auto it = _tracked.constFind(identifier);
    return it == _tracked.constEnd() ? std::nullopt : it->serverId;
}

// -- Channel methods ------------------------------------------------------------------------------

void DesktopNotifications::addMethods(MethodTable &table)
{
    table.add(notifications_channel::kShowTransferNotification,
        [this](const QVariant &arguments, MethodReply reply) {
            const ArgumentReader reader(arguments);
            const auto transferId = reader.string(notifications_channel::kTransferId);
            const auto fileName = reader.string(notifications_channel::kFileName);
            const auto sourceLabel = reader.string(notifications_channel::kSourceLabel);
            if (!transferId || !fileName || !sourceLabel) {
                reply.badArguments(QStringLiteral("Missing arguments"));
                return;
            }
            // The transfer id itself is the identifier, so a later "cancel" with that id finds
            // this notification and a second offer under it replaces the first. The stored key
            // tells _onActionInvoked() that the buttons belong to a transfer.
            _post({Kind::incomingFile, *transferId, QStringLiteral("Incoming File"),
                      *sourceLabel + QStringLiteral(" wants to send ") + *fileName,
                      {{kTransferIdKey, *transferId}}},
                std::make_shared<MethodReply>(std::move(reply)));
        });
    table.add(notifications_channel::kShowPairingRequestNotification,
        [this](const QVariant &arguments, MethodReply reply) {
            const ArgumentReader reader(arguments);
            const auto sessionId = reader.string(notifications_channel::kSessionId);
            const auto requesterName = reader.string(notifications_channel::kRequesterName);
            if (!sessionId || !requesterName) {
                reply.badArguments(QStringLiteral("Missing pairing arguments"));
                return;
            }
            const QString platform
                = reader.string(notifications_channel::kRequesterPlatform).value_or(QString());
            // A missing and an empty platform read alike, so the text never shows empty brackets.
            const QString body = platform.isEmpty()
                ? *requesterName + QStringLiteral(" is trying to pair with you")
                : *requesterName + QStringLiteral(" (") + platform
                    + QStringLiteral(") is trying to pair with you");
            // The prefix keeps pairing sessions apart from transfers with the same id: session 42
            // is tracked as "pairing_42". The pairing cancel below must build the identical
            // string.
            _post(
                {Kind::pairingRequest, QStringLiteral("pairing_") + *sessionId,
                    QStringLiteral("Pairing Request"), body, {{kPairingSessionIdKey, *sessionId}}},
                std::make_shared<MethodReply>(std::move(reply)));
        });
    table.add(notifications_channel::kShowSuccessNotification,
        [this](const QVariant &arguments, MethodReply reply) {
            const ArgumentReader reader(arguments);
            const auto fileName = reader.string(notifications_channel::kFileName);
            if (!fileName) {
                reply.badArguments(QStringLiteral("Missing fileName"));
                return;
            }
            const QString savedPath
                = reader.string(notifications_channel::kSavedPath).value_or(QString());
            QVariantMap userInfo;
            // Without a path nothing is stored, and then _send() offers no button and a click
            // opens nothing.
            if (!savedPath.isEmpty())
                userInfo.insert(kSavedPathKey, savedPath);
            // A random identifier lets several completed transfers stand side by side. The library
            // is not told it, so such a notification cannot be cancelled by name.
            _post({Kind::transferComplete, QUuid::createUuid().toString(QUuid::WithoutBraces),
                      QStringLiteral("Transfer Complete"),
                      QStringLiteral("Successfully received ") + *fileName, userInfo},
                std::make_shared<MethodReply>(std::move(reply)));
        });
    table.add(notifications_channel::kCancelNotification,
        [this](const QVariant &arguments, MethodReply reply) {
            const auto identifier
                = ArgumentReader(arguments).string(notifications_channel::kNotificationId);
            if (!identifier) {
                reply.badArguments(QStringLiteral("Missing notificationId"));
                return;
            }
            // An unknown identifier is no error: nothing is closed and the reply is still success.
            _cancel(*identifier);
            reply.success();
        });
    table.add(notifications_channel::kCancelPairingRequestNotification,
        [this](const QVariant &arguments, MethodReply reply) {
            const auto sessionId
                = ArgumentReader(arguments).string(notifications_channel::kSessionId);
            if (!sessionId) {
                reply.badArguments(QStringLiteral("Missing sessionId"));
                return;
            }
            _cancel(QStringLiteral("pairing_") + *sessionId);
            reply.success();
        });
    // Desktop notifications have no permission prompt here, so asking for permission and querying
    // it share one handler: both report whether the service answers.
    const auto permission = [this](const QVariant &, MethodReply reply) {
        // Shared, so that copies of the stored callback all answer the one reply.
        auto shared = std::make_shared<MethodReply>(std::move(reply));
        _probeService([shared](std::optional<bool> granted, const QString &error) {
            if (granted)
                shared->success(*granted);
            else
                shared->error(QStringLiteral("auth_error"), error);
        });
    };
    table.add(notifications_channel::kRequestPermission, permission);
    table.add(notifications_channel::kIsPermissionGranted, permission);
}

void DesktopNotifications::setupNotifications()
{
    _probeService([](std::optional<bool> granted, const QString &error) {
        if (granted)
            qCInfo(lcHost) << "Paxlume notification authorization granted:" << *granted;
        else
            qCWarning(lcHost) << "Paxlume notification authorization failed:" << error;
    });
}

void DesktopNotifications::_probeService(std::function<void(std::optional<bool>, QString)> done)
{
    // A harmless query used only as a sign of life; the server's name and version in the answer
    // are not read.
    auto *watcher = new QDBusPendingCallWatcher(
        _bus.asyncCall(serviceCall(QStringLiteral("GetServerInformation"))), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [done = std::move(done)](QDBusPendingCallWatcher *call) {
            call->deleteLater();
            if (!call->isError()) {
                done(true, {});
                return;
            }
            const QDBusError error = call->error();
            // Nobody owning the service name is a clear "not granted". Other errors, such as a
            // timeout, leave the question open and pass on their message instead.
            if (error.type() == QDBusError::ServiceUnknown
                || error.name() == u"org.freedesktop.DBus.Error.NameHasNoOwner")
                done(false, {});
            else
                done(std::nullopt, error.message());
        });
}

// -- Posting --------------------------------------------------------------------------------------

void DesktopNotifications::_whenCapabilitiesKnown(std::function<void(const QStringList &)> then)
{
    // Once the capabilities are cached, the callback runs inside this call; otherwise it runs from
    // the event loop later. Callers must cope with both.
    if (_capabilities) {
        then(*_capabilities);
        return;
    }
    _waitingForCapabilities.push_back(std::move(then));
    // Only the first waiting callback sends the question; those that join before the answer share
    // it.
    if (_waitingForCapabilities.size() > 1)
        return;
    auto *watcher = new QDBusPendingCallWatcher(
        _bus.asyncCall(serviceCall(QStringLiteral("GetCapabilities"))), this);
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
            call->deleteLater();
            const QDBusPendingReply<QStringList> reply = *call;
            // A server that does not answer gets plain notifications; its next owner is asked
            // again.
            const QStringList capabilities = reply.isError() ? QStringList() : reply.value();
            // An error is not cached, so the next post asks again.
            if (!reply.isError())
                _capabilities = capabilities;
            // The queue is emptied before the callbacks run, so one that queues another callback
            // starts a new request instead of changing the list being walked.
            for (const auto &waiting : std::exchange(_waitingForCapabilities, {}))
                waiting(capabilities);
        });
}

void DesktopNotifications::_post(Post post, std::shared_ptr<MethodReply> reply)
{
    // Tracked from now on, so a cancel that arrives before the server answers still counts.
    // A repeated identifier replaces the notification shown under it.
    Tracked &tracked = _tracked[post.identifier];
    // Zero asks the server for a new notification; an earlier id makes it replace the one on
    // screen.
    const uint replacesId = tracked.serverId.value_or(0);
    // The old id is unlinked at once, because a close signal for it would otherwise forget the new
    // entry.
    if (tracked.serverId)
        _identifierByServerId.remove(*tracked.serverId);
    // Tells two posts under one identifier apart. If a post with generation 4 is followed by one
    // with 5 before the server answers, the answer to 4 no longer matches the entry.
    const quint64 generation = _nextGeneration++;
    // Overwrites the whole entry, so a cancel meant for the earlier post does not carry over to
    // this one.
    tracked = Tracked {std::nullopt, post.userInfo, false, generation};
    // A repeated identifier moves to the end, so the limit below removes the one posted longest
    // ago.
    _order.erase(std::remove(_order.begin(), _order.end(), post.identifier), _order.end());
    _order.push_back(post.identifier);
    // Forgetting erases entries from the container that "tracked" refers into, so the reference
    // must not be used after this loop. A forgotten notification is not closed here; its buttons
    // just no longer lead anywhere.
    while (qsizetype(_order.size()) > kMaxTracked)
        _forget(_order.front());

    _whenCapabilitiesKnown([self = QPointer(this), post = std::move(post), reply, generation,
                               replacesId](const QStringList &capabilities) {
        if (self)
            self->_send(post, generation, replacesId, capabilities);
        // Answered as soon as the call is handed over, not when the server has shown it. The
        // answer is also given when the post was dropped or this object is gone, since each reply
        // needs exactly one.
        reply->success();
    });
}

void DesktopNotifications::_send(
    const Post &post, quint64 generation, uint replacesId, const QStringList &capabilities)
{
    const auto it = _tracked.constFind(post.identifier);
    if (it == _tracked.constEnd() || it->generation != generation)
        return; // replaced or forgotten before it was sent
    // Cancelled while waiting for the capabilities, so this post is not sent at all.
    if (it->cancelRequested) {
        _forget(post.identifier);
        return;
    }

    // A flat list of pairs, each a key followed by its label. It stays empty when the server does
    // not offer buttons.
    QStringList actions;
    if (capabilities.contains(u"actions")) {
        switch (post.kind) {
        case Kind::incomingFile:
            actions = {kAcceptTransferAction, QStringLiteral("Accept"), kRejectTransferAction,
                QStringLiteral("Reject")};
            break;
        case Kind::pairingRequest:
            actions = {kAcceptPairingAction, QStringLiteral("Accept"), kRejectPairingAction,
                QStringLiteral("Decline")};
            break;
        case Kind::transferComplete:
            // Two pairs with one label: the first covers a click on the notification, the second
            // is the visible button. Both open the file.
            if (post.userInfo.contains(kSavedPathKey))
                actions = {kDefaultAction, QStringLiteral("Open File"), kOpenTransferFileAction,
                    QStringLiteral("Open File")};
            break;
        }
    }
    // Names come from other devices and may contain markup characters, so they are escaped where
    // the server would interpret them. Elsewhere the escapes themselves would be shown as text.
    const QString body
        = capabilities.contains(u"body-markup") ? escapeMarkup(post.body) : post.body;
    const QVariantMap hints {
        {QStringLiteral("desktop-entry"), kAppIconName},
        {QStringLiteral("sound-name"), QStringLiteral("message-new-instant")},
    };

    QDBusMessage call = serviceCall(QStringLiteral("Notify"));
    // The order and the integer types make up the D-Bus signature: the replaced id must stay
    // unsigned and the timeout a signed 32-bit value. A timeout of -1 leaves the display time to
    // the server.
    call << QStringLiteral("Paxlume") << replacesId << kAppIconName << post.title << body << actions
         << hints << qint32(-1);
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    // Identifier, generation and kind are copied because the post is only borrowed and may be gone
    // when the answer comes.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, identifier = post.identifier, generation, kind = post.kind](
            QDBusPendingCallWatcher *pending) {
            pending->deleteLater();
            const QDBusPendingReply<uint> reply = *pending;
            if (reply.isError())
                _onNotifyAnswered(
                    identifier, generation, std::nullopt, kind, reply.error().message());
            else
                _onNotifyAnswered(identifier, generation, reply.value(), kind, {});
        });
}

void DesktopNotifications::_onNotifyAnswered(const QString &identifier, quint64 generation,
    std::optional<uint> id, Kind kind, const QString &error)
{
    const auto it = _tracked.find(identifier);
    // The identifier alone is not enough, as a newer post may hold it by now.
    const bool current = it != _tracked.end() && it->generation == generation;
    if (!id) {
        switch (kind) {
        case Kind::incomingFile:
            qCWarning(lcHost) << "Paxlume: Failed to show transfer notification:" << error;
            break;
        case Kind::pairingRequest:
            qCWarning(lcHost) << "Paxlume: Failed to show pairing notification:" << error;
            break;
        case Kind::transferComplete:
            break;
        }
        // A failed older post must not remove the entry of the newer one that took its place.
        if (current)
            _forget(identifier);
        return;
    }
    if (!current) {
        // Replaced or cancelled and forgotten while the server was answering: that notification
        // has no use any more.
        _bus.asyncCall(serviceCall(QStringLiteral("CloseNotification")) << *id);
        return;
    }
    // Recorded in both directions: cancelling goes from identifier to id, while the service's
    // signals carry only the id.
    it->serverId = *id;
    _identifierByServerId.insert(*id, identifier);
    // The cancel came between sending and this answer. Now that the id is stored, the same
    // function closes the notification instead of setting the flag again.
    if (it->cancelRequested)
        _cancel(identifier);
}

void DesktopNotifications::_cancel(const QString &identifier)
{
    const auto it = _tracked.find(identifier);
    if (it == _tracked.end())
        return;
    if (!it->serverId) {
        // Closed as soon as the server tells its id.
        it->cancelRequested = true;
        return;
    }
    _bus.asyncCall(serviceCall(QStringLiteral("CloseNotification")) << *it->serverId);
    // Forgotten without waiting for the server, so the close signal that follows finds no entry
    // and does nothing.
    _forget(identifier);
}

// Drops the host's own records and tells the server nothing; a caller that wants the notification
// off the screen closes it first. An unknown identifier is ignored.
void DesktopNotifications::_forget(const QString &identifier)
{
    const auto it = _tracked.find(identifier);
    if (it == _tracked.end())
        return;
    if (it->serverId)
        _identifierByServerId.remove(*it->serverId);
    _tracked.erase(it);
    _order.erase(std::remove(_order.begin(), _order.end(), identifier), _order.end());
}

// -- Signals of the service -----------------------------------------------------------------------

void DesktopNotifications::_onNotificationClosed(uint id, uint /*reason*/)
{
    // The service also signals for other programs' notifications. Their ids are not in the map and
    // give an empty identifier.
    const auto identifier = _identifierByServerId.value(id);
    if (!identifier.isEmpty())
        _forget(identifier);
}

void DesktopNotifications::_onActionInvoked(uint id, const QString &actionKey)
{
    const auto identifier = _identifierByServerId.value(id);
    if (identifier.isEmpty())
        return;
    // A copy, because opening the file or sending the event may lead to code that changes the
    // tracked entries.
    const QVariantMap userInfo = _tracked.value(identifier).userInfo;

    const QString savedPath = stringValue(userInfo, kSavedPathKey);
    // Opening a received file is handled by the host itself; the library gets no event for it.
    if (!savedPath.isEmpty()
        && (actionKey == kDefaultAction || actionKey == kOpenTransferFileAction)) {
        if (_host.openSavedFile)
            _host.openSavedFile(savedPath);
        return;
    }
    // A plain click on a file offer or a pairing request decides nothing; only its buttons accept
    // or reject.
    if (actionKey == kDefaultAction)
        return;

    QString action;
    QVariantMap params;
    // The stored key selects which pair of buttons counts. Accepting transfer "t1" gives the
    // accept action with "t1" as its transfer id, while a pairing key on a transfer leaves the
    // action empty and is ignored below.
    if (userInfo.value(kTransferIdKey).typeId() == QMetaType::QString) {
        if (actionKey == kAcceptTransferAction)
            action = notifications_channel::kAcceptTransfer;
        else if (actionKey == kRejectTransferAction)
            action = notifications_channel::kRejectTransfer;
        params.insert(notifications_channel::kTransferId, userInfo.value(kTransferIdKey));
    } else if (userInfo.value(kPairingSessionIdKey).typeId() == QMetaType::QString) {
        if (actionKey == kAcceptPairingAction)
            action = notifications_channel::kAcceptPairing;
        else if (actionKey == kRejectPairingAction)
            action = notifications_channel::kRejectPairing;
        params.insert(notifications_channel::kSessionId, userInfo.value(kPairingSessionIdKey));
    }
    if (action.isEmpty())
        return;
    // Without a listener the choice is dropped; it is not held for a later listen as deep links
    // are.
    if (const auto sink = _host.listener())
        sink->success(QVariantMap {
            {notifications_channel::kAction, action}, {notifications_channel::kParams, params}});
}

} // namespace paxlume::host
