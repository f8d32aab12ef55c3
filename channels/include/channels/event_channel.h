#pragma once

#include "channels/messenger.h"

namespace paxlume {

// A named event channel on one side's Messenger.
class EventChannel {
public:
    EventChannel(Messenger messenger, QString name)
        : _messenger(std::move(messenger))
        , _name(std::move(name))
    {
    }

    const QString &name() const { return _name; }

    // The shared stream of the other side's events on this channel (Messenger::eventStream).
    Stream<QVariant> receiveStream() const { return _messenger.eventStream(_name); }

    // Produces this channel's events for the other side; an empty handler removes it.
    void setStreamHandler(StreamHandler handler) const
    {
        _messenger.setStreamHandler(_name, std::move(handler));
    }

private:
    Messenger _messenger;
    QString _name;
};

} // namespace paxlume
