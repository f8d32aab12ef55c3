/*
 * Carries calls, listens and cancels between two endpoints that sit in one shared
 * ChannelLinkState, indexed by side 0 or 1, the peer being 1 minus the own side. invokeMethod
 * converts the arguments, posts a message and returns a task; the message later finds the
 * receiver's handler and gives it a MethodReply on the same completer. For events, listeningStream
 * keeps one Broadcaster per channel, whose hooks post the listen and the cancel. The producer's
 * onListen then gets an EventSink, which looks that Broadcaster up by channel name whenever it
 * sends.
 */
#include "channels/messenger.h"

#include "channel_log.h"
#include "channels/channel_errors.h"
#include "channels/channel_value.h"

#include <QHash>

#include <array>
#include <exception>

namespace paxlume {

Q_LOGGING_CATEGORY(lcChannels, "paxlume.channels")

namespace detail {

// Shared by the copies of one EventSink. The link is weak, so a producer that keeps its sink does
// not keep the link alive. Once active turns false it is never set back; a new listen makes a new
// state.
struct EventSinkState {
    std::weak_ptr<ChannelLinkState> link;
    int listenerSide = 0;
    QString channel;
    bool active = true;
};

// What one side has registered and what it listens to.
struct Endpoint {
    QHash<QString, MethodHandler> methodHandlers;
    QHash<QString, StreamHandler> streamHandlers;
    // The sink handed to the other side's current listen, per channel this side produces.
    QHash<QString, std::shared_ptr<EventSinkState>> activeSinks;
    // The shared stream per channel this side listens to.
    QHash<QString, std::shared_ptr<Broadcaster<QVariant>>> listening;
};

// Must be owned by a shared_ptr, as ChannelLink does with make_shared: post calls
// shared_from_this, which throws std::bad_weak_ptr otherwise.
struct ChannelLinkState : std::enable_shared_from_this<ChannelLinkState> {
    std::array<Endpoint, 2> endpoints;

    void deliverCall(int receiver, const QString &channel, const MethodCall &call,
        const Completer<QVariant> &completer)
    {
        // The handler is looked up on delivery, so one set after the call was sent still gets it.
        // It is a copy, which lets a handler replace or remove itself while it runs.
        const auto handler = endpoints[receiver].methodHandlers.value(channel);
        if (!handler) {
            completer.fail(std::make_exception_ptr(MissingChannelException(channel, call.method)));
            return;
        }
        try {
            handler(call, MethodReply(completer, channel, call.method));
        } catch (...) {
            // The reply went down with the handler, so the caller fails with BrokenPromiseError.
            qCWarning(lcChannels).noquote()
                << QStringLiteral("Paxlume handler of %1 on %2 threw").arg(call.method, channel);
        }
    }

    void deliverListen(int producer, const QString &channel)
    {
        auto &endpoint = endpoints[producer];
        const auto handler = endpoint.streamHandlers.value(channel);
        if (!handler.onListen) {
            qCDebug(lcChannels).noquote()
                << QStringLiteral("Paxlume no stream handler for %1").arg(channel);
            return;
        }
        auto sink = std::make_shared<EventSinkState>();
        sink->link = weak_from_this();
        sink->listenerSide = 1 - producer;
        sink->channel = channel;
        // At most one sink per channel stays active. The new one is stored before onListen runs,
        // so a handler that ends the stream at once finds its entry there to remove.
        if (auto previous = endpoint.activeSinks.value(channel))
            previous->active = false;
        endpoint.activeSinks.insert(channel, sink);
        handler.onListen(EventSink(sink));
    }

    void deliverCancel(int producer, const QString &channel)
    {
        auto &endpoint = endpoints[producer];
        // Taking the entry out makes a second cancel do nothing. A cancel after endOfStream finds
        // no entry either, so onCancel does not run for a stream the producer ended itself.
        auto sink = endpoint.activeSinks.take(channel);
        if (!sink)
            return; // never listened: the channel had no handler
        // Cleared before onCancel, so anything the handler still sends through the sink is
        // dropped.
        sink->active = false;
        const auto handler = endpoint.streamHandlers.value(channel);
        if (handler.onCancel)
            handler.onCancel();
    }

    void post(std::function<void(ChannelLinkState &)> message)
    {
        // The strong pointer keeps the state alive until the message has run, even if the handles
        // are gone by then.
        postLater([self = shared_from_this(), message = std::move(message)] { message(*self); });
    }

    Stream<QVariant> listeningStream(int listener, const QString &channel)
    {
        auto &streams = endpoints[listener].listening;
        if (auto existing = streams.value(channel))
            return existing->stream();
        const int producer = 1 - listener;
        // The state owns the broadcaster and the broadcaster owns these hooks, so a strong pointer
        // here would form a cycle and the state would never be freed.
        std::weak_ptr<ChannelLinkState> weakSelf = weak_from_this();
        auto broadcaster = std::make_shared<Broadcaster<QVariant>>(Broadcaster<QVariant>::Hooks {
            [weakSelf, producer, channel] {
                if (auto self = weakSelf.lock())
                    self->post([producer, channel](ChannelLinkState &link) {
                        link.deliverListen(producer, channel);
                    });
            },
            [weakSelf, producer, channel] {
                if (auto self = weakSelf.lock())
                    self->post([producer, channel](ChannelLinkState &link) {
                        link.deliverCancel(producer, channel);
                    });
            },
        });
        streams.insert(channel, broadcaster);
        return broadcaster->stream();
    }
};

} // namespace detail

// -- EventSink ------------------------------------------------------------------------------------

EventSink::EventSink(std::shared_ptr<detail::EventSinkState> state)
    : _state(std::move(state))
{
}

bool EventSink::isActive() const
{
    return _state && _state->active && !_state->link.expired();
}

namespace {

// The returned strong pointer lets the broadcaster outlive its removal from listening in
// endOfStream.
std::shared_ptr<Broadcaster<QVariant>> targetOf(const detail::EventSinkState &sink)
{
    if (!sink.active)
        return {};
    auto link = sink.link.lock();
    if (!link)
        return {};
    return link->endpoints[sink.listenerSide].listening.value(sink.channel);
}

} // namespace

void EventSink::success(const QVariant &value) const
{
    if (!_state)
        return;
    auto target = targetOf(*_state);
    if (!target)
        return;
    try {
        target->add(toChannelValue(value));
    } catch (const ChannelValueError &) {
        qCWarning(lcChannels).noquote()
            << QStringLiteral("Paxlume dropped an event of %1 that is not a channel value")
                   .arg(_state->channel);
    }
}

void EventSink::error(const QString &code, const QString &message, const QVariant &details) const
{
    if (!_state)
        return;
    auto target = targetOf(*_state);
    if (!target)
        return;
    QVariant channelDetails;
    try {
        channelDetails = toChannelValue(details);
    } catch (const ChannelValueError &) {
        // The error itself still matters more than its details.
    }
    target->addError(std::make_exception_ptr(PlatformException(code, message, channelDetails)));
}

void EventSink::endOfStream() const
{
    if (!_state)
        return;
    // Fetched before active is cleared, because targetOf gives null for an inactive sink and
    // close() would then be skipped.
    auto target = targetOf(*_state);
    _state->active = false;
    if (!target)
        return;
    if (auto link = _state->link.lock()) {
        // The ended stream stays with its listeners; a later eventStream() starts a fresh one.
        link->endpoints[_state->listenerSide].listening.remove(_state->channel);
        link->endpoints[1 - _state->listenerSide].activeSinks.remove(_state->channel);
    }
    // Closing comes last: a listener that reacts to done by calling eventStream must not find the
    // ended broadcaster.
    target->close();
}

// -- Messenger ------------------------------------------------------------------------------------

Messenger::Messenger(std::shared_ptr<detail::ChannelLinkState> link, int side)
    : _link(std::move(link))
    , _side(side)
{
}

void Messenger::setMethodHandler(const QString &channel, MethodHandler handler) const
{
    if (!_link)
        return;
    auto &handlers = _link->endpoints[_side].methodHandlers;
    if (handler)
        handlers.insert(channel, std::move(handler));
    else
        handlers.remove(channel);
}

void Messenger::setStreamHandler(const QString &channel, StreamHandler handler) const
{
    if (!_link)
        return;
    auto &handlers = _link->endpoints[_side].streamHandlers;
    // onListen alone decides: a handler with only onCancel counts as empty. A sink already handed
    // out is left as it is.
    if (handler.onListen)
        handlers.insert(channel, std::move(handler));
    else
        handlers.remove(channel);
}

// Not a coroutine itself: the body runs in full during the call, so the reference parameters need
// not outlive it, and the arguments are converted as they are at that moment. The failures handled
// here come through the returned task, with the argument check ahead of the link check.
QCoro::Task<QVariant> Messenger::invokeMethod(
    const QString &channel, const QString &method, const QVariant &arguments) const
{
    Completer<QVariant> completer;
    auto reply = completer.future();
    MethodCall call {method, {}};
    try {
        call.arguments = toChannelValue(arguments);
    } catch (const ChannelValueError &) {
        completer.fail(std::current_exception());
        return toTask(std::move(reply));
    }
    if (!_link) {
        completer.fail(std::make_exception_ptr(MissingChannelException(channel, method)));
        return toTask(std::move(reply));
    }
    const int receiver = 1 - _side;
    _link->post(
        [receiver, channel, call = std::move(call), completer](detail::ChannelLinkState &link) {
            link.deliverCall(receiver, channel, call, completer);
        });
    return toTask(std::move(reply));
}

Stream<QVariant> Messenger::eventStream(const QString &channel) const
{
    if (!_link)
        return {};
    return _link->listeningStream(_side, channel);
}

ChannelLink::ChannelLink()
    : _state(std::make_shared<detail::ChannelLinkState>())
{
}

} // namespace paxlume
