#pragma once

// Broadcast streams: a Broadcaster adds events; every Stream copy made from it can be listened
// to. add() delivers to the listeners present at that moment, on a later loop turn, in the
// order events were added; there is no replay, so a listener sees only what is added after it
// subscribed. close() delivers "done" (after the events before it) and ends the stream; a
// listener that subscribes after close gets "done" alone. A listener is one Subscription: it
// stops receiving, also events already on their way, when the Subscription is cancelled or
// destroyed.

#include "core/async/later.h"

#include <QtGlobal>

#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace paxlume {

// The value of a stream that only signals ("something happened").
struct Unit {
    friend bool operator==(Unit, Unit) { return true; }
};

namespace detail {

struct ListenerBase {
    quint64 id = 0;
    bool active = true;
};

class BroadcastCoreBase {
public:
    virtual ~BroadcastCoreBase() = default;
    virtual void detach(quint64 id) = 0;
};

} // namespace detail

// One listener's registration. Move-only; cancels itself when destroyed.
class [[nodiscard]] Subscription {
public:
    Subscription() = default;
    Subscription(std::weak_ptr<detail::BroadcastCoreBase> core,
        std::shared_ptr<detail::ListenerBase> listener);
    Subscription(Subscription &&other) noexcept = default;
    Subscription &operator=(Subscription &&other) noexcept;
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;
    ~Subscription();

    // Stops delivery at once: nothing more reaches this listener, done included.
    void cancel();
    // True until cancelled or until the stream's done was delivered.
    bool isActive() const;

private:
    std::weak_ptr<detail::BroadcastCoreBase> _core;
    std::shared_ptr<detail::ListenerBase> _listener;
};

template <typename T>
struct StreamHandlers {
    std::function<void(const T &)> onEvent;
    std::function<void(std::exception_ptr)> onError; // errors are dropped without one
    std::function<void()> onDone;
};

namespace detail {

template <typename T>
class BroadcastCore final : public BroadcastCoreBase,
                            public std::enable_shared_from_this<BroadcastCore<T>> {
public:
    struct Listener : ListenerBase {
        StreamHandlers<T> handlers;
    };

    std::function<void()> onFirstListener;
    std::function<void()> onLastListenerGone;

    Subscription attach(StreamHandlers<T> handlers)
    {
        auto listener = std::make_shared<Listener>();
        listener->id = _nextId++;
        listener->handlers = std::move(handlers);
        Subscription subscription(this->weak_from_this(), listener);
        if (_closed) {
            postLater([listener] { deliverDone(*listener); });
            return subscription;
        }
        _listeners.push_back(listener);
        if (_listeners.size() == 1 && onFirstListener)
            onFirstListener();
        return subscription;
    }

    void detach(quint64 id) override
    {
        for (auto it = _listeners.begin(); it != _listeners.end(); ++it) {
            if ((*it)->id == id) {
                (*it)->active = false;
                _listeners.erase(it);
                if (_listeners.empty() && !_closed && onLastListenerGone)
                    onLastListenerGone();
                return;
            }
        }
    }

    void add(T value)
    {
        if (_closed || _listeners.empty())
            return;
        postLater([listeners = _listeners, value = std::move(value)] {
            for (const auto &listener : listeners) {
                if (listener->active && listener->handlers.onEvent)
                    listener->handlers.onEvent(value);
            }
        });
    }

    void addError(std::exception_ptr error)
    {
        if (_closed || _listeners.empty())
            return;
        postLater([listeners = _listeners, error] {
            for (const auto &listener : listeners) {
                if (listener->active && listener->handlers.onError)
                    listener->handlers.onError(error);
            }
        });
    }

    void close()
    {
        if (_closed)
            return;
        _closed = true;
        postLater([listeners = std::exchange(_listeners, {})] {
            for (const auto &listener : listeners)
                deliverDone(*listener);
        });
    }

    bool isClosed() const { return _closed; }
    bool hasListeners() const { return !_listeners.empty(); }

private:
    static void deliverDone(Listener &listener)
    {
        if (!listener.active)
            return;
        listener.active = false;
        if (listener.handlers.onDone)
            listener.handlers.onDone();
    }

    std::vector<std::shared_ptr<Listener>> _listeners;
    quint64 _nextId = 1;
    bool _closed = false;
};

} // namespace detail

// The listening side. Copies listen to the same broadcaster; a default Stream never delivers.
template <typename T>
class Stream {
public:
    Stream() = default;

    Subscription listen(StreamHandlers<T> handlers) const
    {
        if (!_core)
            return {};
        return _core->attach(std::move(handlers));
    }

    Subscription listen(std::function<void(const T &)> onEvent) const
    {
        return listen(StreamHandlers<T> {std::move(onEvent), {}, {}});
    }

private:
    template <typename>
    friend class Broadcaster;
    explicit Stream(std::shared_ptr<detail::BroadcastCore<T>> core)
        : _core(std::move(core))
    {
    }

    std::shared_ptr<detail::BroadcastCore<T>> _core;
};

// The adding side. The hooks run synchronously inside listen() and cancel(): the first
// listener arriving, and the last one leaving an open stream (a later listener runs the first
// hook again). Destroying the broadcaster neither closes the stream nor runs a hook.
template <typename T>
class Broadcaster {
public:
    struct Hooks {
        std::function<void()> onFirstListener;
        std::function<void()> onLastListenerGone;
    };

    explicit Broadcaster(Hooks hooks = {})
        : _core(std::make_shared<detail::BroadcastCore<T>>())
    {
        _core->onFirstListener = std::move(hooks.onFirstListener);
        _core->onLastListenerGone = std::move(hooks.onLastListenerGone);
    }
    Broadcaster(const Broadcaster &) = delete;
    Broadcaster &operator=(const Broadcaster &) = delete;
    ~Broadcaster()
    {
        // Streams handed out may outlive us; the hooks usually point at our owner.
        _core->onFirstListener = {};
        _core->onLastListenerGone = {};
    }

    Stream<T> stream() const { return Stream<T>(_core); }

    void add(T value) { _core->add(std::move(value)); }
    void addError(std::exception_ptr error) { _core->addError(std::move(error)); }
    void close() { _core->close(); }

    bool isClosed() const { return _core->isClosed(); }
    bool hasListeners() const { return _core->hasListeners(); }

private:
    std::shared_ptr<detail::BroadcastCore<T>> _core;
};

} // namespace paxlume
