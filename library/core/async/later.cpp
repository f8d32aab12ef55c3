#include "core/async/later.h"

#include "core/async/async_log.h"
#include "core/async/shared_future.h"

#include <QCoreApplication>
#include <QThread>

#include <deque>
#include <exception>

namespace paxlume {

Q_LOGGING_CATEGORY(lcAsync, "paxlume.async")

namespace {

// One queue for the whole loop thread, drained by a single queued call per batch: Qt keeps
// queued calls in order, and draining only the items present when a batch starts lets other
// events of the loop run between long chains of posted work.
struct LaterQueue {
    std::deque<std::function<void()>> items;
    bool batchPosted = false;
};

LaterQueue &laterQueue()
{
    static LaterQueue queue;
    return queue;
}

void runOne(std::function<void()> work)
{
    try {
        work();
    } catch (const std::exception &error) {
        qCWarning(lcAsync) << "Paxlume posted work failed:" << error.what();
    } catch (...) {
        qCWarning(lcAsync) << "Paxlume posted work failed with an unknown failure";
    }
}

void postBatch();

void runBatch()
{
    auto &queue = laterQueue();
    queue.batchPosted = false;
    for (auto count = queue.items.size(); count > 0 && !queue.items.empty(); --count) {
        auto work = std::move(queue.items.front());
        queue.items.pop_front();
        runOne(std::move(work));
    }
    if (!queue.items.empty())
        postBatch();
}

void postBatch()
{
    auto &queue = laterQueue();
    if (queue.batchPosted)
        return;
    auto *app = QCoreApplication::instance();
    if (!app)
        return; // runPostedWork or the first batch posted once an application exists runs it
    Q_ASSERT_X(
        QThread::currentThread() == app->thread(), "postLater", "called off the loop thread");
    queue.batchPosted = true;
    QMetaObject::invokeMethod(app, &runBatch, Qt::QueuedConnection);
}

} // namespace

void postLater(std::function<void()> work)
{
    laterQueue().items.push_back(std::move(work));
    postBatch();
}

void runPostedWork()
{
    auto &queue = laterQueue();
    while (!queue.items.empty()) {
        auto work = std::move(queue.items.front());
        queue.items.pop_front();
        runOne(std::move(work));
    }
}

QCoro::Task<void> yieldToLoop()
{
    const Completer<void> turn;
    const SharedFuture<void> done = turn.future();
    postLater([turn] { turn.complete(); });
    co_await done;
}

} // namespace paxlume
