#include "core/async/later.h"

#include "core/async/async_log.h"
#include "core/async/shared_future.h"

#include <QCoreApplication>

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace paxlume {

Q_LOGGING_CATEGORY(lcAsync, "paxlume.async")

struct LoopHandle::Inbox {
    std::mutex mutex;
    QObject *receiver = nullptr; // guarded by `mutex`
};

namespace {

// One queue per thread, drained on that thread's event loop by a single queued call per batch:
// Qt keeps queued calls in order, and draining only the items present when a batch starts lets
// other events of the loop run between long chains of posted work. Each thread has its own, so
// that work posted by a thread runs on that thread's loop, never on another's.
struct LaterQueue {
    std::deque<std::function<void()>> items;
    bool batchPosted = false;
    bool closing = false;
    // Lives on this thread, so queued batches (and work that other threads post) run here;
    // made when first needed.
    std::unique_ptr<QObject> receiver;
    // What other threads post through; it forgets the receiver before the receiver goes.
    std::shared_ptr<LoopHandle::Inbox> inbox;

    LaterQueue() = default;
    LaterQueue(const LaterQueue &) = delete;
    LaterQueue &operator=(const LaterQueue &) = delete;
    // At the thread's end, work that never ran is dropped; dropping it may post more (a
    // dropped completer breaks its promise), which is dropped in turn.
    ~LaterQueue()
    {
        closing = true;
        if (inbox) {
            const std::lock_guard lock(inbox->mutex);
            inbox->receiver = nullptr;
        }
        receiver.reset(); // drops the calls queued to it
        while (!items.empty())
            std::exchange(items, {});
    }

    QObject *ensureReceiver()
    {
        if (!receiver)
            receiver = std::make_unique<QObject>();
        return receiver.get();
    }
};

LaterQueue &laterQueue()
{
    thread_local LaterQueue queue;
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
    if (queue.batchPosted || queue.closing)
        return;
    if (!QCoreApplication::instance())
        return; // runPostedWork or the first batch posted once an application exists runs it
    queue.batchPosted = true;
    QMetaObject::invokeMethod(queue.ensureReceiver(), &runBatch, Qt::QueuedConnection);
}

} // namespace

void postLater(std::function<void()> work)
{
    laterQueue().items.push_back(std::move(work));
    postBatch();
}

LoopHandle::LoopHandle(std::shared_ptr<Inbox> inbox)
    : _inbox(std::move(inbox))
{
}

LoopHandle LoopHandle::current()
{
    auto &queue = laterQueue();
    if (!queue.inbox) {
        queue.inbox = std::make_shared<Inbox>();
        queue.inbox->receiver = queue.ensureReceiver();
    }
    return LoopHandle(queue.inbox);
}

bool LoopHandle::post(std::function<void()> work) const
{
    {
        const std::lock_guard lock(_inbox->mutex);
        if (_inbox->receiver) {
            QMetaObject::invokeMethod(
                _inbox->receiver, [work = std::move(work)]() mutable { runOne(std::move(work)); },
                Qt::QueuedConnection);
            return true;
        }
    }
    return false;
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
