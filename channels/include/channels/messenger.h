#pragma once

// The channel endpoint of one side (host or library). Both sides live in one process on one
// loop, but talk as across a boundary: only channel values cross (copies), and every call,
// reply, listen, cancel and event reaches the other side on a later loop turn, in the order it
// was sent; nothing is ever delivered from inside the call that sent it.
//
// A ChannelLink joins two Messengers. A Messenger is a cheap handle: copies address the same
// endpoint, and a default-constructed one is joined to nothing (every call to it finds no
// channel, every stream stays silent).

#include "channels/method_reply.h"
#include "core/async/broadcast_stream.h"

#include <QCoroTask>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

namespace paxlume {

namespace detail {
struct ChannelLinkState;
struct EventSinkState;
} // namespace detail

struct MethodCall {
    QString method;
    QVariant arguments; // a channel value; read it with ArgumentReader
};

// Handles the calls that the other side makes on one channel. It must answer through the reply,
// at once or later; a method it does not know gets reply.notImplemented().
using MethodHandler = std::function<void(MethodCall call, MethodReply reply)>;

// Sends the events of one listen to the other side. Copyable; every copy goes quiet once the
// other side cancels (or listens again, which hands out a new sink).
class EventSink {
public:
    EventSink() = default;
    explicit EventSink(std::shared_ptr<detail::EventSinkState> state);

    // `value` must be a channel value; one that is not is dropped and logged by channel name.
    void success(const QVariant &value) const;
    // Reaches the listeners' error handlers as a PlatformException.
    void error(const QString &code, const QString &message, const QVariant &details = {}) const;
    // Ends the stream: listeners get done, and the sink goes quiet.
    void endOfStream() const;

    bool isActive() const;

private:
    std::shared_ptr<detail::EventSinkState> _state;
};

// The producing side of an event channel. onListen runs when the other side starts listening
// (its first listener), onCancel when it stops (its last listener left).
struct StreamHandler {
    std::function<void(EventSink sink)> onListen;
    std::function<void()> onCancel;
};

class Messenger {
public:
    Messenger() = default;

    // Handlers for what the other side sends. An empty handler removes the channel.
    void setMethodHandler(const QString &channel, MethodHandler handler) const;
    void setStreamHandler(const QString &channel, StreamHandler handler) const;

    // Calls `method` on `channel` of the other side. Gives the reply's value, or fails with
    // PlatformException (the other side's error, unchanged), MissingChannelException (no
    // handler, or "not implemented") or ChannelValueError (`arguments` not a channel value).
    QCoro::Task<QVariant> invokeMethod(
        const QString &channel, const QString &method, const QVariant &arguments = {}) const;

    // The events of the other side's `channel`: one stream per channel name, shared by every
    // caller. Its first listener sends listen to the other side, its last one leaving sends
    // cancel. Errors arrive as PlatformException; a missing channel gives no events at all.
    Stream<QVariant> eventStream(const QString &channel) const;

private:
    friend class ChannelLink;
    Messenger(std::shared_ptr<detail::ChannelLinkState> link, int side);

    std::shared_ptr<detail::ChannelLinkState> _link;
    int _side = 0;
};

// The two joined endpoints. The host keeps host() and hands library() to the application
// library. Handles and pending messages keep the link's state alive as long as they need it.
class ChannelLink {
public:
    ChannelLink();

    Messenger host() const { return Messenger(_state, 0); }
    Messenger library() const { return Messenger(_state, 1); }

private:
    std::shared_ptr<detail::ChannelLinkState> _state;
};

} // namespace paxlume
