#pragma once

// A future that any number of coroutines can await, and the Completer that settles it.
//
//     Completer<int> completer;
//     SharedFuture<int> future = completer.future();
//     ... int value = co_await future;   // in as many coroutines as like, as often as like
//     completer.complete(42);            // or completer.fail(std::make_exception_ptr(...))
//
// Unlike QCoro::Task (awaitable once, resumes its awaiter inline), every co_await on a
// SharedFuture suspends and is resumed on a later loop turn, also when the future is already
// settled; awaiters are resumed in the order they started waiting. Each awaiter gets its own
// copy of the value, or the failure rethrown. The first complete/fail wins; later ones are
// ignored. When every copy of a Completer is gone without settling it, the future fails with
// BrokenPromiseError, so nobody waits forever on work that was dropped.

#include "core/async/later.h"

#include <QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace paxlume {

class BrokenPromiseError : public std::logic_error {
public:
    BrokenPromiseError()
        : std::logic_error("The operation was dropped before it completed.")
    {
    }
};

namespace detail {

template <typename T>
using FutureValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
class FutureState {
public:
    using Value = FutureValue<T>;

    bool isReady() const { return _outcome.has_value(); }
    bool hasFailed() const
    {
        return _outcome && std::holds_alternative<std::exception_ptr>(*_outcome);
    }

    bool settle(std::variant<Value, std::exception_ptr> outcome)
    {
        if (_outcome)
            return false;
        _outcome.emplace(std::move(outcome));
        auto waiters = std::exchange(_waiters, {});
        for (auto waiter : waiters)
            postLater([waiter] { waiter.resume(); });
        return true;
    }

    void addWaiter(std::coroutine_handle<> waiter)
    {
        if (_outcome)
            postLater([waiter] { waiter.resume(); });
        else
            _waiters.push_back(waiter);
    }

    T result() const
    {
        Q_ASSERT(_outcome);
        if (auto *failure = std::get_if<std::exception_ptr>(&*_outcome))
            std::rethrow_exception(*failure);
        if constexpr (!std::is_void_v<T>)
            return std::get<Value>(*_outcome);
    }

private:
    std::optional<std::variant<Value, std::exception_ptr>> _outcome;
    std::vector<std::coroutine_handle<>> _waiters;
};

// Shared by the copies of one Completer; the last copy going away breaks an unsettled promise.
template <typename T>
struct CompleterCore {
    std::shared_ptr<FutureState<T>> state = std::make_shared<FutureState<T>>();
    CompleterCore() = default;
    CompleterCore(const CompleterCore &) = delete;
    CompleterCore &operator=(const CompleterCore &) = delete;
    ~CompleterCore() { state->settle(std::make_exception_ptr(BrokenPromiseError())); }
};

} // namespace detail

template <typename T>
class SharedFuture {
public:
    // An empty future; only valid futures may be awaited.
    SharedFuture() = default;

    bool isValid() const { return _state != nullptr; }
    bool isReady() const { return _state && _state->isReady(); }
    bool hasFailed() const { return _state && _state->hasFailed(); }

    auto operator co_await() const
    {
        struct Awaiter {
            std::shared_ptr<detail::FutureState<T>> state;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> waiter) { state->addWaiter(waiter); }
            T await_resume() const { return state->result(); }
        };
        Q_ASSERT(_state);
        return Awaiter {_state};
    }

    // A future that is settled already with `value`.
    template <typename U = T>
    requires(!std::is_void_v<U>) static SharedFuture completed(U value)
    {
        auto state = std::make_shared<detail::FutureState<T>>();
        state->settle(detail::FutureValue<T>(std::move(value)));
        return SharedFuture(std::move(state));
    }

    template <typename U = T>
    requires std::is_void_v<U>
    static SharedFuture completed()
    {
        auto state = std::make_shared<detail::FutureState<T>>();
        state->settle(std::monostate {});
        return SharedFuture(std::move(state));
    }

    static SharedFuture failed(std::exception_ptr failure)
    {
        auto state = std::make_shared<detail::FutureState<T>>();
        state->settle(std::move(failure));
        return SharedFuture(std::move(state));
    }

private:
    template <typename>
    friend class Completer;
    explicit SharedFuture(std::shared_ptr<detail::FutureState<T>> state)
        : _state(std::move(state))
    {
    }

    std::shared_ptr<detail::FutureState<T>> _state;
};

// The producing side of a SharedFuture. Copies settle the same future. complete/fail answer
// whether they settled it (false when it was settled before).
template <typename T>
class Completer {
public:
    Completer()
        : _core(std::make_shared<detail::CompleterCore<T>>())
    {
    }

    SharedFuture<T> future() const { return SharedFuture<T>(_core->state); }
    bool isCompleted() const { return _core->state->isReady(); }

    template <typename U = T>
    requires(!std::is_void_v<U>) bool complete(U value) const
    {
        return _core->state->settle(detail::FutureValue<T>(std::move(value)));
    }

    template <typename U = T>
    requires std::is_void_v<U>
    bool complete() const { return _core->state->settle(std::monostate {}); }

    bool fail(std::exception_ptr failure) const { return _core->state->settle(std::move(failure)); }

private:
    std::shared_ptr<detail::CompleterCore<T>> _core;
};

namespace detail {

template <typename T>
QCoro::Task<void> settleFrom(QCoro::Task<T> task, Completer<T> completer)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            completer.complete();
        } else {
            completer.complete(co_await task);
        }
    } catch (...) {
        completer.fail(std::current_exception());
    }
}

template <typename T, typename Held>
QCoro::Task<T> awaitWhileHolding(SharedFuture<T> future, Held held)
{
    Q_UNUSED(held); // kept alive, and released, with this frame
    if constexpr (std::is_void_v<T>)
        co_await future;
    else
        co_return co_await future;
}

} // namespace detail

// Turns a task (awaitable once) into a future that many can await. The task runs on its own;
// its value or failure settles the future.
template <typename T>
SharedFuture<T> share(QCoro::Task<T> task)
{
    Completer<T> completer;
    auto future = completer.future();
    detail::settleFrom(std::move(task), std::move(completer));
    return future;
}

// A task that waits for `future` (for APIs that take a QCoro::Task).
template <typename T>
QCoro::Task<T> toTask(SharedFuture<T> future)
{
    return detail::awaitWhileHolding(std::move(future), std::monostate {});
}

} // namespace paxlume
