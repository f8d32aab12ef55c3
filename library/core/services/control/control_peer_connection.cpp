/*
 * Runs one control link over a TLS socket in both directions. Arriving bytes are cut into lines; a
 * response line completes the waiting request() with the same id, while a request line goes to the
 * owner and its result is written back. Outgoing frames wait in _pendingFlushes until their bytes
 * have left the TLS layer. Running coroutines hold shared pointers that keep the link alive, and
 * nothing is read before start(). close() ends the link: it fails all waiters, gives up the socket
 * and then tells the owner.
 */
#include "core/services/control/control_peer_connection.h"
#include "core/logging.h"

#include "contract/peer_protocol.h"
#include "core/async/later.h"
#include "core/async/spawn.h"
#include "core/services/control/control_failure.h"
#include "core/services/control/control_frame.h"
#include "core/services/crypto_utils.h"
#include "core/services/sync_exceptions.h"

#include <QTimer>

#include <utility>

namespace paxlume {

using namespace peer_protocol;

namespace {

// Bytes taken from the socket per read; lines are split as they arrive.
constexpr qint64 kReadChunkBytes = 64 * 1024;
// Decrypted bytes Qt may hold for a link that is not reading (see kWriteBacklogLimit): beyond
// this TCP flow control holds the peer back.
constexpr qint64 kControlSocketReadBufferBytes = 1024 * 1024;
// A closed link's socket gets this long to send what is queued and its TLS close alert.
constexpr int kSocketCloseGraceMs = 2'000;

std::exception_ptr closedFailure()
{
    return std::make_exception_ptr(HttpException(QStringLiteral("Control channel is closed.")));
}

// Tells the ordinary end of a link from other failures by the message text. closedFailure() and
// close() produce the two wordings, so a text changed there must be changed here too.
bool isExpectedClosedChannelError(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HttpException &error) {
        const QString message = error.message().toLower();
        return message.contains(QLatin1String("control channel is closed"))
            || message.contains(QLatin1String("control channel closed"));
    } catch (...) {
        return false;
    }
}

} // namespace

ControlPeerConnection::ControlPeerConnection(bool isOutbound, ControlConnectionOwner *owner,
    QSslSocket *socket, Scheduler &scheduler, std::optional<QString> expectedPeerDeviceId)
    : _isOutbound(isOutbound)
    , _owner(owner)
    , _socket(socket)
    , _scheduler(scheduler)
    , _expectedPeerDeviceId(std::move(expectedPeerDeviceId))
    , _peerAddress(socket->peerAddress())
    ,
    // An outbound link's peer already proved its identity by the pinned certificate; only a
    // stranger that dialed in is held to the short limit until its hello.
    _lineReader(isOutbound ? kLineLimit : kUnauthenticatedLineLimit)
    , _lastActivityAtMs(scheduler.clock().nowMs())
{
    // Without a parent the socket's lifetime is up to this link, which arranges its deletion in
    // the destructor or in _releaseSocket().
    _socket->setParent(nullptr);
    _socket->setReadBufferSize(kControlSocketReadBufferBytes);
}

ControlPeerConnection::~ControlPeerConnection()
{
    _pendingFlushes.clear();
    if (_socket) {
        // abort() can emit disconnected, which would run _onStreamEnded() and its
        // shared_from_this() on an object already being destroyed, so the slots are cut first.
        // After close() _socket is null and this branch is skipped.
        QObject::disconnect(_socket, nullptr, this, nullptr);
        _socket->abort();
        _socket->deleteLater();
        _socket = nullptr;
    }
}

void ControlPeerConnection::start()
{
    if (_reading || _isClosed)
        return;
    _reading = true;
    connect(_socket, &QIODevice::readyRead, this, &ControlPeerConnection::_onReadyRead);
    // Qt reports plain bytes as written once TLS took them, before it hands their records to the
    // socket: whether they are out is known a turn later, or when the socket reports it.
    connect(_socket, &QIODevice::bytesWritten, this, [this](qint64 bytes) {
        _bytesFlushed += bytes;
        postLater([weak = weak_from_this()] {
            if (const auto link = weak.lock())
                link->_onBytesWritten();
        });
    });
    connect(
        _socket, &QSslSocket::encryptedBytesWritten, this, &ControlPeerConnection::_onBytesWritten);
    connect(_socket, &QAbstractSocket::disconnected, this, &ControlPeerConnection::_onStreamEnded);
    connect(_socket, &QAbstractSocket::errorOccurred, this, &ControlPeerConnection::_onStreamEnded);
    // Bytes that arrived with the handshake are waiting already.
    QTimer::singleShot(0, this, &ControlPeerConnection::_onReadyRead);
}

void ControlPeerConnection::_onReadyRead()
{
    if (!_reading || _isClosed || _readPaused)
        return;
    // Delivering a line calls the owner, which may let go of the last reference while this
    // function still runs.
    const auto self = shared_from_this();
    _readAvailable();
}

void ControlPeerConnection::_readAvailable()
{
    while (!_isClosed && _socket) {
        // A peer that sends requests without reading the answers makes the write queue grow.
        // Reading stops above the limit, and _onBytesWritten() resumes it at half.
        if (_socket->bytesToWrite() > kWriteBacklogLimit) {
            _readPaused = true;
            return;
        }
        const QByteArray chunk = _socket->read(kReadChunkBytes);
        if (chunk.isEmpty())
            return;
        QByteArrayView rest(chunk);
        while (!rest.isEmpty() && !_isClosed) {
            const auto step = _lineReader.next(rest);
            switch (step.status) {
            case ControlLineReader::Status::line:
                rest = rest.sliced(step.consumed);
                _deliverLine(_lineReader.takeLine());
                break;
            case ControlLineReader::Status::needMore:
                rest = {};
                break;
            case ControlLineReader::Status::malformedUtf8:
                qCDebug(lcControl) << "closing a control link: the stream is not UTF-8";
                close();
                return;
            case ControlLineReader::Status::lineTooLong:
                qCDebug(lcControl) << "closing a control link: a line passed"
                                   << _lineReader.lineLimit() << "bytes";
                close();
                return;
            }
        }
    }
}

void ControlPeerConnection::_onStreamEnded()
{
    // A broken connection can report both errorOccurred and disconnected; the second call ends
    // here.
    if (_isClosed)
        return;
    const auto self = shared_from_this();
    if (_reading) {
        // What arrived before the end is still read, backlog or not.
        _readPaused = false;
        _readAvailable();
        if (!_isClosed) {
            auto last = _lineReader.finish();
            if (last.status == ControlLineReader::Status::line)
                _deliverLine(std::move(last.line));
        }
    }
    close();
}

void ControlPeerConnection::_deliverLine(QByteArray line)
{
    if (_owner)
        _owner->onConnectionMessage(*this);
    if (_isClosed)
        return;
    // Not awaited: a handler may send a request on this link and wait for its answer, which
    // only a later line brings.
    spawn(_handleLineSafely(shared_from_this(), std::move(line)),
        QStringLiteral("control channel line handling"));
}

// An exception that leaves the handling of a line, such as one for text that is not JSON, ends the
// link. Closed-channel failures are kept out of the log, since they merely follow from the link
// ending. `self` stays in the coroutine frame and keeps the link alive across the awaits.
QCoro::Task<void> ControlPeerConnection::_handleLineSafely(
    std::shared_ptr<ControlPeerConnection> self, QByteArray line)
{
    std::exception_ptr failure;
    try {
        co_await _handleLine(self, std::move(line));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (!isExpectedClosedChannelError(failure)) {
        qCWarning(lcControl).noquote()
            << QStringLiteral("Paxlume control channel line handling failed: ")
                + describeControlFailure(failure);
    }
    close();
}

QCoro::Task<void> ControlPeerConnection::_handleLine(
    std::shared_ptr<ControlPeerConnection> self, QByteArray line)
{
    _lastActivityAtMs = _scheduler.clock().nowMs();
    ControlFrame frame = parseControlFrame(line);

    if (auto *response = std::get_if<ControlResponseFrame>(&frame)) {
        // An answer with an id that nobody waits for is dropped. A matching entry is erased before
        // it is completed, so that close() cannot fail it a second time.
        const auto it = _pendingRequests.find(response->requestId);
        if (it == _pendingRequests.end())
            co_return;
        auto completion = it.value();
        _pendingRequests.erase(it);
        if (completion.isCompleted())
            co_return;
        // The waiter in request() can tell by type whether the peer handled the request: an
        // HttpException here means it did not, a ControlRefusedException means it did and refused.
        if (response->ok)
            completion.complete(std::move(response->payload));
        else if (isLinkFailureAnswer(response->error))
            completion.fail(std::make_exception_ptr(HttpException(response->error)));
        else
            completion.fail(std::make_exception_ptr(ControlRefusedException(response->error)));
        co_return;
    }

    auto &request = std::get<ControlRequestFrame>(frame);
    co_await _answerRequest(std::move(self), std::move(request.requestId),
        std::move(request.action), std::move(request.payload));
}

QCoro::Task<void> ControlPeerConnection::_answerRequest(
    std::shared_ptr<ControlPeerConnection> self, QString requestId, QString action, Json payload)
{
    std::exception_ptr failure;
    try {
        if (!_owner)
            std::rethrow_exception(closedFailure());
        const Json answer = co_await _owner->handleRequest(self, action, std::move(payload));
        co_await _sendMessage(encodeControlSuccess(requestId, answer));
    } catch (...) {
        failure = std::current_exception();
    }

    // The success answer has left the socket's buffers by now, so the reply to an unpair request
    // goes out before the owner disconnects the device.
    if (!failure) {
        if (action == QLatin1String(kUnpairAction) && _peerDeviceId && _owner)
            co_await _owner->disconnectDevice(*_peerDeviceId);
        co_return;
    }
    if (isExpectedClosedChannelError(failure)) {
        close();
        co_return;
    }

    std::exception_ptr writeFailure;
    try {
        co_await _sendMessage(encodeControlFailure(requestId, describeControlFailure(failure)));
    } catch (...) {
        writeFailure = std::current_exception();
    }
    if (writeFailure) {
        if (!isExpectedClosedChannelError(writeFailure))
            std::rethrow_exception(writeFailure);
        close();
        co_return;
    }
    // A failed hello leaves the peer unauthenticated, so the link ends, but only after the error
    // text was sent. After other failed actions the link stays open.
    if (action == QLatin1String(kHelloAction))
        close();
}

// The result arrives through a completer shared by three parties: _handleLine() completes it with
// the answer or the peer's failure, while the timer and close() fail it. Whichever comes first
// decides.
QCoro::Task<Json> ControlPeerConnection::request(QString action, Json payload, qint64 timeoutMs)
{
    if (_isClosed)
        std::rethrow_exception(closedFailure());
    const auto self = shared_from_this();
    const QString requestId = CryptoUtils::eventId();
    Completer<Json> completion;
    // Registered before the write, because the answer can arrive while _sendMessage() still waits
    // for its flush.
    _pendingRequests.insert(requestId, completion);

    std::exception_ptr writeFailure;
    try {
        co_await _sendMessage(encodeControlRequest(requestId, action, payload));
    } catch (...) {
        writeFailure = std::current_exception();
    }
    if (writeFailure) {
        _pendingRequests.remove(requestId);
        std::rethrow_exception(writeFailure);
    }

    // Counted from the flush: a long write queue does not eat into the peer's time to answer.
    std::weak_ptr<ControlPeerConnection> weak = self;
    auto timer = _scheduler.schedule(timeoutMs, [weak, requestId, completion, action] {
        const auto link = weak.lock();
        if (!link)
            return;
        // Taken out first, since close() below fails whatever is still in the map. A timeout ends
        // the whole link, so other waiting requests fail with it as "Control channel closed."
        link->_pendingRequests.remove(requestId);
        if (completion.isCompleted())
            return;
        completion.fail(std::make_exception_ptr(
            HttpException(QStringLiteral("Control request timed out: ") + action)));
        link->close();
    });

    std::exception_ptr failure;
    Json answer;
    try {
        answer = co_await completion.future();
    } catch (...) {
        failure = std::current_exception();
    }
    timer.cancel();
    _pendingRequests.remove(requestId);
    if (failure)
        std::rethrow_exception(failure);
    co_return answer;
}

// Queues a frame and finishes once its bytes have left the TLS layer, not once the peer has read
// them. Offsets are running totals: frames of 100 and 50 bytes end at 100 and 150, so 120 flushed
// bytes complete the first only.
QCoro::Task<void> ControlPeerConnection::_sendMessage(QByteArray frame)
{
    if (_isClosed || !_socket)
        std::rethrow_exception(closedFailure());
    const auto self = shared_from_this();
    _bytesQueued += frame.size();
    Completer<bool> flushed;
    _pendingFlushes.push_back(PendingFlush {_bytesQueued, flushed});
    // A partly taken frame would run into the next one and break the line structure, so the link
    // ends.
    if (_socket->write(frame) != frame.size()) {
        close();
        std::rethrow_exception(closedFailure());
    }
    // Out now rather than on the socket's next turn of the loop: a text sent to many peers
    // reaches the first while the frames to the others are still being written.
    _socket->flush();
    co_await flushed.future();
}

void ControlPeerConnection::_onBytesWritten()
{
    _completeFlushes();
    // Resuming at half the limit rather than just below it keeps reading from switching on and off
    // with every few bytes.
    if (_readPaused && _socket && _socket->bytesToWrite() <= kWriteBacklogLimit / 2) {
        _readPaused = false;
        QTimer::singleShot(0, this, &ControlPeerConnection::_onReadyRead);
    }
}

void ControlPeerConnection::_completeFlushes()
{
    if (!_socket || _socket->encryptedBytesToWrite() > 0)
        return;
    // With nothing left in either buffer every queued frame is out, whatever the counts say.
    const bool drained = _socket->bytesToWrite() == 0;
    while (!_pendingFlushes.empty()
        && (drained || _pendingFlushes.front().endOffset <= _bytesFlushed)) {
        // Copied and removed before completing, because a resumed sender may queue another frame
        // or close the link, which changes the queue under this loop.
        auto flushed = _pendingFlushes.front().flushed;
        _pendingFlushes.pop_front();
        flushed.complete(true);
    }
}

void ControlPeerConnection::sendHeartbeat(qint64 timeoutMs)
{
    // One ping at a time, so that a slow answer does not pile up further pings; before
    // authentication none is sent.
    if (_heartbeatInFlight || !_isAuthenticated || _isClosed)
        return;
    _heartbeatInFlight = true;
    spawn(_runHeartbeat(shared_from_this(), timeoutMs), QStringLiteral("control heartbeat"));
}

QCoro::Task<void> ControlPeerConnection::_runHeartbeat(
    [[maybe_unused]] std::shared_ptr<ControlPeerConnection> self, qint64 timeoutMs)
{
    try {
        co_await request(QLatin1String(kPingAction), Json::object(), timeoutMs);
    } catch (...) {
        // A ping that timed out has closed the link already; its answer is not used.
    }
    // Cleared after success and failure alike; left set, it would block later heartbeats.
    _heartbeatInFlight = false;
}

// Lifts the limits that hold for an unauthenticated link. If "a" was expected and the identity
// says "b", it throws before _isAuthenticated is set, so the deadline and the short line limit
// stay in force. Without an expected id no comparison is made.
void ControlPeerConnection::markAuthenticated(const DeviceIdentity &identity)
{
    _peerIdentity = identity;
    _peerDeviceId = identity.deviceId;
    if (_expectedPeerDeviceId && *_expectedPeerDeviceId != identity.deviceId) {
        throw HttpException(QStringLiteral("Socket peer mismatch. Expected %1, got %2.")
                                .arg(*_expectedPeerDeviceId, identity.deviceId));
    }
    _isAuthenticated = true;
    _lastActivityAtMs = _scheduler.clock().nowMs();
    _authenticationDeadline.cancel();
    _lineReader.setLineLimit(kLineLimit);
}

// A pending deadline is kept, so calling again does not extend it. The callback checks the state
// once more before it closes the link.
void ControlPeerConnection::armAuthenticationDeadline(qint64 delayMs)
{
    if (_authenticationDeadline.isPending() || _isAuthenticated || _isClosed)
        return;
    std::weak_ptr<ControlPeerConnection> weak = weak_from_this();
    _authenticationDeadline = _scheduler.schedule(delayMs, [weak] {
        const auto link = weak.lock();
        if (link && !link->_isAuthenticated && !link->_isClosed)
            link->close();
    });
}

void ControlPeerConnection::close()
{
    if (_isClosed)
        return;
    // The owner may drop its last reference from inside onConnectionClosed.
    const auto self = weak_from_this().lock();
    // Set before the waiters are failed: code that runs in turn and calls close() or request()
    // finds the link closed already.
    _isClosed = true;
    _reading = false;
    _authenticationDeadline.cancel();

    // The containers are emptied first, so that a waiter resumed by its failure cannot change what
    // is being walked.
    const auto pending = std::exchange(_pendingRequests, {});
    for (const auto &completion : pending) {
        completion.fail(
            std::make_exception_ptr(HttpException(QStringLiteral("Control channel closed."))));
    }
    for (auto &flush : std::exchange(_pendingFlushes, {}))
        flush.flushed.fail(closedFailure());

    _releaseSocket();
    if (_owner)
        _owner->onConnectionClosed(*this);
}

void ControlPeerConnection::_releaseSocket()
{
    QSslSocket *socket = std::exchange(_socket, nullptr);
    if (!socket)
        return;
    QObject::disconnect(socket, nullptr, this, nullptr);
    // An unconnected socket will not emit disconnected again, so waiting for that signal would
    // leave it undeleted.
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
        return;
    }
    // The socket outlives the link until its queued bytes and close alert are out.
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    // The socket is the timer's context, so the callback is dropped when the socket was deleted
    // after a normal disconnect within the grace time.
    QTimer::singleShot(kSocketCloseGraceMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->disconnectFromHost();
}

} // namespace paxlume
