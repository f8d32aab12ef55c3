/*
 * Routes calls and listens between the messenger and the host through one shared state, keyed by
 * channel name. create() installs one handler per channel, and each handler looks up its table or
 * row when it runs, so tables and rows may be filled before or after creation. A listen stores the
 * sink that sink() and send() later use, then runs the row's hook; a cancel drops the sink first.
 * The destructor replaces the installed handlers with empty ones.
 */
#include "host/channel_registry.h"

#include "contract/host_channels.h"
#include "host/host_log.h"

namespace paxlume::host {

const std::array<HostChannel, 14> &hostChannels()
{
    static const std::array<HostChannel, 14> table {{
        {channel::kClipboard, ChannelKind::method},
        {channel::kClipboardEvents, ChannelKind::event},
        {channel::kFileIngress, ChannelKind::method},
        {channel::kFileIngressEvents, ChannelKind::event},
        {channel::kFileIngressReceiveEvents, ChannelKind::event},
        {channel::kSharePanel, ChannelKind::method},
        {channel::kStartup, ChannelKind::method},
        {channel::kTray, ChannelKind::method},
        {channel::kTrayEvents, ChannelKind::event},
        {channel::kWindow, ChannelKind::method},
        {channel::kDesktopUpdates, ChannelKind::method},
        {channel::kNotifications, ChannelKind::method},
        {channel::kNotificationActions, ChannelKind::event},
        {channel::kNetworkEvents, ChannelKind::event},
    }};
    return table;
}

const std::array<HostChannel, 3> &extraChannels()
{
    static const std::array<HostChannel, 3> table {{
        {channel::kAppLinks, ChannelKind::method},
        {channel::kAppLinkEvents, ChannelKind::event},
        {channel::kQuitRequests, ChannelKind::event},
    }};
    return table;
}

// -- MethodTable ----------------------------------------------------------------------------------

void MethodTable::add(const QString &method, Handler handler)
{
    // A second handler for the same method replaces the first.
    _handlers.insert(method, std::move(handler));
}

void MethodTable::dispatch(const MethodCall &call, MethodReply reply) const
{
    // An unknown method yields an empty function, so one test covers both a missing and an empty
    // handler.
    const auto handler = _handlers.value(call.method);
    if (!handler) {
        reply.notImplemented();
        return;
    }
    handler(call.arguments, std::move(reply));
}

// -- ChannelRegistry ------------------------------------------------------------------------------

struct ChannelRegistry::State {
    QHash<QString, MethodTable> methods;
    QHash<QString, EventRow> eventRows;
    QHash<QString, EventSink> sinks;
    QStringList created;
};

ChannelRegistry::ChannelRegistry(Messenger messenger)
    : _messenger(std::move(messenger))
    , _state(std::make_shared<State>())
{
}

ChannelRegistry::~ChannelRegistry()
{
    // The list keeps names without their kind, so both sorts of handler are reset for each name.
    for (const auto &name : std::as_const(_state->created)) {
        _messenger.setMethodHandler(name, {});
        _messenger.setStreamHandler(name, {});
    }
}

MethodTable &ChannelRegistry::methods(const QString &channel)
{
    // The first request for a channel creates its empty table. The reference points into a hash
    // that may move its entries when another channel is added, so fill one table before asking for
    // the next and do not keep the reference.
    return _state->methods[channel];
}

void ChannelRegistry::setEventRow(const QString &channel, EventRow row)
{
    _state->eventRows.insert(channel, std::move(row));
}

bool ChannelRegistry::create()
{
    // The list of created channels doubles as the flag, so a second call leaves the installed
    // handlers alone.
    if (isCreated())
        return false;
    // Weak, so that handlers still held by the messenger do not keep the state alive after the
    // registry.
    const std::weak_ptr<State> weakState = _state;
    // Both calls return the same static table, so the two iterators form one range. With the extra
    // channels appended the list has 14 + 3 = 17 entries.
    QList<HostChannel> entries(hostChannels().cbegin(), hostChannels().cend());
    entries.append(QList<HostChannel>(extraChannels().cbegin(), extraChannels().cend()));
    for (const auto &entry : std::as_const(entries)) {
        const QString name = entry.name;
        switch (entry.kind) {
        case ChannelKind::method:
            _messenger.setMethodHandler(
                name, [weakState, name](MethodCall call, MethodReply reply) {
                    const auto state = weakState.lock();
                    if (!state) {
                        reply.notImplemented();
                        return;
                    }
                    // A copy: a handler may add rows to its own table while it runs.
                    const MethodTable table = state->methods.value(name);
                    // The reply moves on to the handler, which may keep it and answer after this
                    // function has returned.
                    table.dispatch(call, std::move(reply));
                });
            break;
        case ChannelKind::event:
            _messenger.setStreamHandler(name,
                StreamHandler {
                    [weakState, name](EventSink sink) {
                        const auto state = weakState.lock();
                        if (!state)
                            return;
                        // Stored before the hook runs: a hook that sends held events, as the deep
                        // links do, must already find the new sink.
                        state->sinks.insert(name, std::move(sink));
                        // The row is copied, so a hook may replace its own row while it runs.
                        const auto row = state->eventRows.value(name);
                        if (row.afterListen)
                            row.afterListen();
                    },
                    [weakState, name] {
                        const auto state = weakState.lock();
                        if (!state)
                            return;
                        // Removed before the hook, so a hook that asks for the listener finds none
                        // and can stop its work.
                        state->sinks.remove(name);
                        const auto row = state->eventRows.value(name);
                        if (row.afterCancel)
                            row.afterCancel();
                    },
                });
            break;
        }
        _state->created.append(name);
    }
    qCDebug(lcHost) << "Paxlume configured" << _state->created.size() << "host channels.";
    return true;
}

bool ChannelRegistry::isCreated() const
{
    return !_state->created.isEmpty();
}

QStringList ChannelRegistry::createdChannels() const
{
    return _state->created;
}

QCoro::Task<QVariant> ChannelRegistry::invoke(
    const QString &channel, const QString &method, const QVariant &arguments) const
{
    return _messenger.invokeMethod(channel, method, arguments);
}

std::optional<EventSink> ChannelRegistry::sink(const QString &channel) const
{
    const auto it = _state->sinks.constFind(channel);
    // A stored sink can have gone inactive without a cancel having removed it; that counts as no
    // listener.
    if (it == _state->sinks.constEnd() || !it->isActive())
        return std::nullopt;
    return *it;
}

bool ChannelRegistry::send(const QString &channel, const QVariant &value) const
{
    const auto target = sink(channel);
    if (!target)
        return false;
    target->success(value);
    return true;
}

} // namespace paxlume::host
