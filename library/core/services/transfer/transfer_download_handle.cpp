/*
 * Lets one copy of a handle stop the download that another copy serves, through the State they
 * share. attach() and setNativeCancel() fill that state, cancel() sets the flag and stops what is
 * held, and detach() empties it again. The flag outlives detach(), so parts attached after a
 * cancel are stopped on arrival. The state has no lock, so its copies must not be used from
 * several threads at once.
 */
#include "core/services/transfer/transfer_download_handle.h"

namespace paxlume {

struct TransferDownloadHandle::State {
    bool cancelled = false;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<BodyListener> listener;
    std::shared_ptr<TransferFileSink> sink;
    NativeCancel nativeCancel;
};

namespace {

// In this order: the wait for the body ends, the file is closed, the connection dropped.
void stopParts(std::shared_ptr<TransferDownloadHandle::Connection> connection,
    std::shared_ptr<TransferFileSink> sink,
    std::shared_ptr<TransferDownloadHandle::BodyListener> listener)
{
    if (listener)
        listener->stop();
    if (sink)
        sink->closeQuietly();
    if (connection)
        connection->closeForcibly();
}

} // namespace

TransferDownloadHandle::TransferDownloadHandle()
    : _state(std::make_shared<State>())
{
}

bool TransferDownloadHandle::isCancelled() const
{
    return _state->cancelled;
}

void TransferDownloadHandle::throwIfCancelled() const
{
    if (_state->cancelled)
        throw cancelledFailure();
}

TransferCancelledException TransferDownloadHandle::cancelledFailure()
{
    return TransferCancelledException(QStringLiteral("Transfer cancelled."));
}

QCoro::Task<void> TransferDownloadHandle::cancel() const
{
    // The coroutine gets its own reference to the state, so this handle may be destroyed while the
    // native cancel is still awaited.
    return _cancel(_state);
}

QCoro::Task<void> TransferDownloadHandle::_cancel(std::shared_ptr<State> state)
{
    if (state->cancelled)
        co_return;
    // Set before the first stop, so a second cancel() returns at once, even while this one still
    // waits for the host.
    state->cancelled = true;
    // Taken before anything runs: the attempt may detach or attach while this waits.
    const auto nativeCancel = state->nativeCancel;
    stopParts(state->connection, state->sink, state->listener);
    if (nativeCancel)
        co_await nativeCancel();
}

void TransferDownloadHandle::attach(std::shared_ptr<Connection> connection,
    std::shared_ptr<TransferFileSink> sink, std::shared_ptr<BodyListener> listener) const
{
    if (_state->cancelled) {
        stopParts(connection, sink, listener);
        return;
    }
    _state->connection = std::move(connection);
    _state->sink = std::move(sink);
    _state->listener = std::move(listener);
}

void TransferDownloadHandle::setNativeCancel(NativeCancel nativeCancel) const
{
    _state->nativeCancel = std::move(nativeCancel);
}

void TransferDownloadHandle::detach() const
{
    // Only drops references and stops nothing; a sink still open closes itself once its last owner
    // lets go.
    _state->connection.reset();
    _state->listener.reset();
    _state->sink.reset();
    _state->nativeCancel = nullptr;
}

bool TransferDownloadHandle::isAttached() const
{
    return _state->connection || _state->listener || _state->sink || _state->nativeCancel;
}

} // namespace paxlume
