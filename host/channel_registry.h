#pragma once

// The host's side of the channels between the host and the application library: the fourteen
// channels in the order they are created, an explicit method table per method channel and one
// listener's sink per event channel.

#include "channels/messenger.h"
#include "contract/host_channels.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace paxlume::host {

enum class ChannelKind { method, event };

struct HostChannel {
    QString name;
    ChannelKind kind;
};

// The host's channels in the order they are created: eight method channels (the library calls
// the host) and six event channels (the host sends, the library listens).
const std::array<HostChannel, 14> &hostChannels();
// The channels beside the fourteen, created after them: the two deep-link channels and the
// quit requests.
const std::array<HostChannel, 3> &extraChannels();

// The methods of one method channel. A call of a method the table does not hold is answered
// "not implemented"; a handler answers through the reply exactly once, at once or later.
class MethodTable {
public:
    using Handler = std::function<void(const QVariant &arguments, MethodReply reply)>;

    void add(const QString &method, Handler handler);
    bool contains(const QString &method) const { return _handlers.contains(method); }
    void dispatch(const MethodCall &call, MethodReply reply) const;

private:
    QHash<QString, Handler> _handlers;
};

// What a listen and a cancel on one event channel do once the sink has been stored or dropped.
struct EventRow {
    std::function<void()> afterListen;
    std::function<void()> afterCancel;
};

class ChannelRegistry {
public:
    explicit ChannelRegistry(Messenger messenger);
    ~ChannelRegistry();
    ChannelRegistry(const ChannelRegistry &) = delete;
    ChannelRegistry &operator=(const ChannelRegistry &) = delete;

    // The table of a method channel of hostChannels(), to fill before or after creation.
    MethodTable &methods(const QString &channel);
    void setEventRow(const QString &channel, EventRow row);

    // Creates every channel on the messenger, in table order (then the extra channels), the
    // first time; later calls create nothing and give false.
    bool create();
    bool isCreated() const;
    // The channels created so far, in the order they were created.
    QStringList createdChannels() const;

    // The sink of the library's current listen on an event channel, none when it is not
    // listening. A new listen replaces the sink; a cancel leaves none.
    std::optional<EventSink> sink(const QString &channel) const;
    // Sends `value` to the listener; false (and nothing sent) when there is none.
    bool send(const QString &channel, const QVariant &value) const;
    // Calls `method` on the library's side of `channel` (the share panel's targets).
    QCoro::Task<QVariant> invoke(
        const QString &channel, const QString &method, const QVariant &arguments = {}) const;

private:
    struct State;
    Messenger _messenger;
    // Shared with the channel handlers, which hold it weakly: a call that arrives after the
    // registry is gone is answered "not implemented".
    std::shared_ptr<State> _state;
};

} // namespace paxlume::host
