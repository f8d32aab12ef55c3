#include "core/services/transfer/sha256_worker.h"

#include "core/async/later.h"
#include "core/async/worker_pool.h"
#include "core/services/http/openssl_handle.h"

#include <QObject>
#include <QThreadPool>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace paxlume {

// What the two threads share; everything in it is guarded by `mutex`.
struct Sha256Worker::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<QByteArray> queue;
    int capacity = kDefaultQueueChunks;
    bool finishing = false;
    bool stopped = false;
    // The loop waits for room: the worker posts once when it takes a chunk off a full queue.
    bool roomWanted = false;
    // The hashing job has begun on a pool thread, and has returned.
    bool started = false;
    bool exited = false;
    // The job's place in runningThreads() was given back (by the job, or by stop() for a job
    // that never began).
    bool uncounted = false;
    std::condition_variable exitedChanged;
};

namespace {

std::atomic<int> runningWorkerThreads {0};

// Starting a thread per stream costs more than hashing a small file: the workers' jobs run on
// pool threads that stay parked between streams. Every stream holds its thread until it ends,
// so the pool has room for far more streams than the peer server lets in at once.
constexpr int kMaxHashThreads = 512;
constexpr int kParkedThreadLifetimeMs = 30'000;

QThreadPool &hashThreads()
{
    static QThreadPool *const instance = [] {
        QThreadPool *threads = newApplicationThreadPool(kMaxHashThreads);
        threads->setExpiryTimeout(kParkedThreadLifetimeMs);
        return threads;
    }();
    return *instance;
}

// Marks the job as returned (and ends its count) on every way out.
struct ExitMark {
    explicit ExitMark(std::shared_ptr<Sha256Worker::Shared> shared)
        : _shared(std::move(shared))
    {
    }
    ExitMark(const ExitMark &) = delete;
    ExitMark &operator=(const ExitMark &) = delete;
    ~ExitMark()
    {
        {
            std::lock_guard lock(_shared->mutex);
            _shared->exited = true;
            if (!std::exchange(_shared->uncounted, true))
                runningWorkerThreads.fetch_sub(1);
        }
        _shared->exitedChanged.notify_all();
    }

private:
    std::shared_ptr<Sha256Worker::Shared> _shared;
};

// Runs `work` on the receiver's (the loop's) thread. Posting is thread-safe; nothing of the
// receiver is read or written here.
template <typename Work>
void postTo(QObject *receiver, Work work)
{
    QMetaObject::invokeMethod(receiver, std::move(work), Qt::QueuedConnection);
}

std::optional<QString> finishDigest(EVP_MD_CTX *context)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1)
        return std::nullopt;
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest.data()), qsizetype(length)).toHex());
}

} // namespace

Sha256Worker::Sha256Worker(int queueChunks)
    : _shared(std::make_shared<Shared>())
    , _receiver(std::make_unique<QObject>())
    , _digestFuture(_digest.future())
{
    _shared->capacity = std::max(1, queueChunks);
    // Counted before the job starts, so that a count taken after the constructor sees it.
    runningWorkerThreads.fetch_add(1);
    try {
        hashThreads().start([this, shared = _shared, receiver = _receiver.get()] {
            const ExitMark exitMark(shared);
            std::unique_lock lock(shared->mutex);
            // Stopped before the job began: the worker (and its receiver) may be gone already.
            if (shared->stopped)
                return;
            shared->started = true;
            lock.unlock();
            DigestContextHandle context(EVP_MD_CTX_new());
            bool hashing = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
            lock.lock();
            while (true) {
                shared->wake.wait(lock,
                    [&] { return shared->stopped || shared->finishing || !shared->queue.empty(); });
                if (shared->stopped)
                    return;
                if (shared->queue.empty())
                    break; // finishing, and everything is hashed
                QByteArray chunk = std::move(shared->queue.front());
                shared->queue.pop_front();
                const bool roomMade
                    = shared->roomWanted && int(shared->queue.size()) < shared->capacity;
                if (roomMade)
                    shared->roomWanted = false;
                lock.unlock();
                if (roomMade)
                    postTo(receiver, [this] { _onRoom(); });
                if (hashing)
                    hashing = EVP_DigestUpdate(
                                  context.get(), chunk.constData(), std::size_t(chunk.size()))
                        == 1;
                // The chunk's bytes are let go before the worker reports anything about them.
                chunk = QByteArray();
                lock.lock();
            }
            lock.unlock();
            std::optional<QString> digest = hashing ? finishDigest(context.get()) : std::nullopt;
            postTo(receiver, [this, digest = std::move(digest)] { _onDigest(digest); });
        });
    } catch (...) {
        runningWorkerThreads.fetch_sub(1);
        throw;
    }
}

Sha256Worker::~Sha256Worker()
{
    stop();
}

int Sha256Worker::runningThreads()
{
    return runningWorkerThreads.load();
}

bool Sha256Worker::hasRoom() const
{
    if (_stopped)
        return false;
    std::lock_guard lock(_shared->mutex);
    return int(_shared->queue.size()) < _shared->capacity;
}

void Sha256Worker::add(QByteArray chunk)
{
    if (_finishing || _stopped || chunk.isEmpty())
        return;
    {
        std::lock_guard lock(_shared->mutex);
        _shared->queue.push_back(std::move(chunk));
    }
    _shared->wake.notify_one();
}

void Sha256Worker::whenRoom(std::function<void()> then)
{
    bool now = _stopped;
    if (!now) {
        std::lock_guard lock(_shared->mutex);
        now = int(_shared->queue.size()) < _shared->capacity;
        _shared->roomWanted = !now;
    }
    if (now) {
        _roomCallback = nullptr;
        postLater(std::move(then));
        return;
    }
    _roomCallback = std::move(then);
}

SharedFuture<QString> Sha256Worker::finish()
{
    if (!_finishing && !_stopped) {
        _finishing = true;
        {
            std::lock_guard lock(_shared->mutex);
            _shared->finishing = true;
        }
        _shared->wake.notify_one();
    }
    return _digestFuture;
}

void Sha256Worker::stop()
{
    if (_stopped)
        return;
    _stopped = true;
    {
        std::lock_guard lock(_shared->mutex);
        _shared->stopped = true;
        _shared->queue.clear();
    }
    _shared->wake.notify_one();
    {
        // A job that has begun is waited for; one that has not will return at once.
        std::unique_lock lock(_shared->mutex);
        _shared->exitedChanged.wait(lock, [this] { return !_shared->started || _shared->exited; });
        if (!std::exchange(_shared->uncounted, true))
            runningWorkerThreads.fetch_sub(1);
    }
    _digest.fail(std::make_exception_ptr(Sha256WorkerStopped()));
    if (auto then = std::exchange(_roomCallback, nullptr))
        postLater(std::move(then));
}

void Sha256Worker::_onRoom()
{
    // The callback may end the stream and with it this worker: nothing is touched after it.
    if (auto then = std::exchange(_roomCallback, nullptr))
        then();
}

void Sha256Worker::_onDigest(std::optional<QString> digest)
{
    if (digest)
        _digest.complete(std::move(*digest));
    else
        _digest.fail(std::make_exception_ptr(Sha256WorkerStopped()));
}

} // namespace paxlume
