#pragma once

// SHA-256 of a byte stream, computed on a worker thread while the event loop goes on moving the
// stream. One worker per stream (a download served or received); each holds a thread of a shared
// pool for as long as it runs, so a run of small files does not start a thread per file.
//
// The loop thread hands over the stream's chunks in order; the worker shares their bytes (the
// QByteArray's implicit sharing, never a copy) and hashes them. The queue between the two is
// bounded: a producer that waits for hasRoom() never has more than `queueChunks` chunks waiting
// plus the one in the worker's hands, so memory stays flat however fast the stream runs. The
// digest, and every wake-up, is posted back to the loop thread; the worker touches nothing of
// the loop's but the chunks' bytes.
//
// stop() ends the worker at once: queued chunks are dropped, the chunk in hand is finished and
// the worker's job has returned before stop() returns. The destructor stops, so no job outlives
// its worker.

#include "core/async/shared_future.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

class QObject;

namespace paxlume {

// The digest of a worker that was stopped (or could not hash) is never given.
class Sha256WorkerStopped : public std::runtime_error {
public:
    Sha256WorkerStopped()
        : std::runtime_error("The SHA-256 worker stopped before the stream ended.")
    {
    }
};

class Sha256Worker {
public:
    // One chunk waiting and one being hashed keep the worker busy (it hashes faster than TLS
    // moves the bytes); more chunks in flight only keep more memory alive, and a served file's
    // chunks then come from fresh pages (measured: half again as many page faults).
    static constexpr int kDefaultQueueChunks = 1;

    // Starts the worker's job on a pool thread. Loop thread only, as every other member.
    explicit Sha256Worker(int queueChunks = kDefaultQueueChunks);
    ~Sha256Worker();
    Sha256Worker(const Sha256Worker &) = delete;
    Sha256Worker &operator=(const Sha256Worker &) = delete;

    // Whether fewer than `queueChunks` chunks wait for the worker. False once stopped.
    bool hasRoom() const;
    // Queues the next chunk of the stream (its bytes are shared, not copied). Always taken, so
    // that a producer may go over the bound by a chunk when it has to; one that honours
    // hasRoom() never does. Ignored after finish() or stop().
    void add(QByteArray chunk);
    // Calls `then` once on a later loop turn: when the queue has room (soon, when it has room
    // already) or when the worker stops. A newer call replaces an older one still waiting.
    void whenRoom(std::function<void()> then);
    // The stream ended: completes with the lower-case hexadecimal SHA-256 of every chunk added,
    // on a later loop turn once the worker has hashed them; fails with Sha256WorkerStopped when
    // the worker stops first. Later calls give the same future.
    SharedFuture<QString> finish();
    // Drops what is queued, lets the chunk in hand finish and waits for the job; nothing runs on
    // the worker afterwards. A waiting whenRoom() callback is called on a later turn. Idempotent.
    void stop();
    bool isStopped() const { return _stopped; }

    // Workers of this process whose job has not returned yet (diagnostics and tests).
    static int runningThreads();

    struct Shared;

private:
    void _onRoom();
    void _onDigest(std::optional<QString> digest);

    std::shared_ptr<Shared> _shared;
    // Lives on the loop thread; the worker posts its results to it. Destroyed after the job has
    // returned (or will return without touching it), so a result still queued for it is dropped
    // with it.
    std::unique_ptr<QObject> _receiver;
    std::function<void()> _roomCallback;
    Completer<QString> _digest;
    SharedFuture<QString> _digestFuture;
    bool _finishing = false;
    bool _stopped = false;
};

} // namespace paxlume
