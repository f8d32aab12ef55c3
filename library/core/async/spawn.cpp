/*
 * Runs tasks that nobody awaits and hands what they throw to one process-wide reporter, or to the
 * debug log when none is set or the reporter itself throws. The wrapper coroutine owns both task
 * and label until the task ends, so the caller may drop everything after spawn().
 */
#include "core/async/spawn.h"

#include "core/async/async_log.h"

namespace paxlume {

namespace {

SpawnFailureReporter &currentReporter()
{
    static SpawnFailureReporter reporter;
    return reporter;
}

void report(const QString &label, std::exception_ptr failure)
{
    if (const auto &reporter = currentReporter()) {
        try {
            reporter(label, failure);
            return;
        } catch (...) {
            // A broken reporter must not take the loop down; fall back to the log below.
        }
    }
    qCDebug(lcAsync).noquote()
        << QStringLiteral("Paxlume %1 failed: %2").arg(label, describeFailure(failure));
}

QCoro::Task<void> runDetached(QCoro::Task<void> task, QString label)
{
    try {
        co_await task;
    } catch (...) {
        report(label, std::current_exception());
    }
}

} // namespace

void setSpawnFailureReporter(SpawnFailureReporter reporter)
{
    currentReporter() = std::move(reporter);
}

QString describeFailure(std::exception_ptr failure)
{
    // The content of an exception_ptr can be read only by rethrowing it. A null pointer skips the
    // throw and ends at the last return.
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
    }
    return QStringLiteral("unknown failure");
}

void spawn(QCoro::Task<void> task, QString label)
{
    runDetached(std::move(task), std::move(label));
}

} // namespace paxlume
