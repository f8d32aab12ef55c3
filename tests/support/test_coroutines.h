#pragma once

// Runs a coroutine to completion inside a test: start it with capture(), then wait on
// outcome->done with QTRY_VERIFY.

#include "core/services/control_failure.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace paxlume::test {

template <class T>
struct Outcome {
    bool done = false;
    std::optional<T> value;
    QString failure; // the failure's description, empty on success
};

template <class T>
QCoro::Task<void> captureInto(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome)
{
    try {
        outcome->value = co_await std::move(task);
    } catch (...) {
        outcome->failure = describeFailure(std::current_exception());
    }
    outcome->done = true;
}

template <class T>
std::shared_ptr<Outcome<T>> capture(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<Outcome<T>>();
    captureInto(std::move(task), outcome);
    return outcome;
}

inline QCoro::Task<bool> completeVoid(QCoro::Task<void> task)
{
    co_await std::move(task);
    co_return true;
}

inline std::shared_ptr<Outcome<bool>> capture(QCoro::Task<void> task)
{
    return capture(completeVoid(std::move(task)));
}

} // namespace paxlume::test
