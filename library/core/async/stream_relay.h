#pragma once

#include "core/async/broadcast_stream.h"

#include <exception>
#include <functional>

namespace paxlume {

// Republishes a source stream, translated, as a broadcast stream of its own. It listens to the
// source only while it has listeners itself (the first one attaches it, the last one leaving
// detaches it), so an event channel behind it is listened to only while someone cares. Each
// source event goes through onEvent, which adds any number of events or errors to the output;
// source errors go through onError (dropped without one); the source's done closes the relay.
// Neither copyable nor movable: its hooks point at itself.
template <typename S, typename T>
class StreamRelay {
public:
    struct Handlers {
        std::function<void(const S &event, Broadcaster<T> &out)> onEvent;
        std::function<void(std::exception_ptr error, Broadcaster<T> &out)> onError;
    };

    StreamRelay(Stream<S> source, Handlers handlers)
        : _source(std::move(source))
        , _handlers(std::move(handlers))
        , _out({[this] { _attach(); }, [this] { _sourceSubscription.cancel(); }})
    {
    }
    StreamRelay(const StreamRelay &) = delete;
    StreamRelay &operator=(const StreamRelay &) = delete;

    Stream<T> stream() const { return _out.stream(); }

private:
    void _attach()
    {
        _sourceSubscription = _source.listen(StreamHandlers<S> {
            [this](const S &event) {
                if (_handlers.onEvent)
                    _handlers.onEvent(event, _out);
            },
            [this](std::exception_ptr error) {
                if (_handlers.onError)
                    _handlers.onError(error, _out);
            },
            [this] { _out.close(); },
        });
    }

    Stream<S> _source;
    Handlers _handlers;
    Broadcaster<T> _out;
    Subscription _sourceSubscription; // declared last: cancelled first on destruction
};

} // namespace paxlume
