#pragma once

#include <QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <type_traits>

namespace paxlume {

// Receives the failure of work started with spawn(). The label names the work for developers.
using SpawnFailureReporter = std::function<void(const QString &label, std::exception_ptr failure)>;

// Replaces where spawn() failures go (diagnostics plugs in here); an empty reporter restores the
// default, a debug-log line in the "paxlume.async" category.
void setSpawnFailureReporter(SpawnFailureReporter reporter);

// The failure's message for a log line or a diagnostics event ("unknown failure" for a
// non-standard exception). Exceptions here carry fixed sentences, never values.
QString describeFailure(std::exception_ptr failure);

// Lets `task` run without anyone awaiting it. QCoro would drop its failure silently; here every
// failure goes to the spawn failure reporter, and the value, if any, is discarded.
void spawn(QCoro::Task<void> task, QString label);

namespace detail {
template <typename T>
QCoro::Task<void> discardValue(QCoro::Task<T> task)
{
    co_await task;
}
} // namespace detail

template <typename T>
requires(!std::is_void_v<T>) void spawn(QCoro::Task<T> task, QString label)
{
    spawn(detail::discardValue(std::move(task)), std::move(label));
}

} // namespace paxlume
