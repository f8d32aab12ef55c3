/*
 * Plays the engine behind a peer API server: a request's arguments go into a shared EngineCalls,
 * and the reply comes from the answers set there. The request handlers are ordinary functions, not
 * coroutines, so recording is done by the time they return, and the coroutine helper they end in
 * delays just the outcome. The helpers take the failure, session or file callback by value at that
 * moment, so changing the answers later does not affect requests in flight. Names pile up in call
 * order, while the other recorded values are overwritten by later calls.
 */
#include "support/recording_engine.h"

#include "support/async_test_support.h"

namespace paxlume::test {

namespace {

// Every answer comes on a later turn of the loop, as the engine's would.
QCoro::Task<void> completeOrFail(std::shared_ptr<const SyncException> failure)
{
    // Waiting first makes failures arrive late too: the caller already holds a pending task when
    // the exception is raised, and gets it on co_await.
    co_await laterTurn();
    if (failure)
        failure->raise();
}

QCoro::Task<PairingSession> sessionOrFail(
    std::shared_ptr<const SyncException> failure, PairingSession session)
{
    co_await laterTurn();
    if (failure)
        failure->raise();
    co_return session;
}

QCoro::Task<bool> boolResult(bool value)
{
    co_await laterTurn();
    co_return value;
}

QCoro::Task<ServedTransferFile> serveLater(
    std::function<QCoro::Task<ServedTransferFile>(QString)> serveFile, QString transferId)
{
    co_await laterTurn();
    // The callback lives in this coroutine's frame until its task ends, so a coroutine lambda can
    // use its captures throughout. An empty callback throws std::bad_function_call here.
    co_return co_await serveFile(std::move(transferId));
}

} // namespace

RecordingEngine::RecordingEngine(std::shared_ptr<EngineCalls> calls)
    : _calls(std::move(calls))
{
}

SyncPeerRequestHandlers RecordingEngine::handlers()
{
    // All six roles are this one object, so their calls share one record and their relative order
    // shows in `names`.
    return SyncPeerRequestHandlers {
        .links = this,
        .clipboard = this,
        .transfers = this,
        .pairing = this,
        .account = this,
        .pause = this,
    };
}

bool RecordingEngine::validateToken(const QString &deviceId, const QString &token) const
{
    // Counted apart from `names`, so token checks do not disturb an expected sequence of handlers.
    ++_calls->validateTokenCalls;
    return deviceId == _calls->acceptedDeviceId && token == _calls->acceptedToken;
}

DeviceIdentity RecordingEngine::localIdentity() const
{
    return {};
}

QString RecordingEngine::trustedCertFingerprint(const QString &) const
{
    return {};
}

QCoro::Task<void> RecordingEngine::onPairUnpair(QString senderDeviceId)
{
    _calls->names << QStringLiteral("onPairUnpair");
    _calls->sender = senderDeviceId;
    // The failure is not cleared once raised: further handlers that use it fail as well until the
    // test resets it.
    return completeOrFail(_calls->failure);
}

void RecordingEngine::onConnectedDeviceIdsChanged(QStringList)
{
}

void RecordingEngine::onPeerEndpointObserved(QString, QString)
{
}

void RecordingEngine::onPeerIdentityObserved(DeviceIdentity)
{
}

QCoro::Task<void> RecordingEngine::onClipboardPush(ClipboardSyncEvent event, QString senderDeviceId)
{
    _calls->names << QStringLiteral("onClipboardPush");
    _calls->event = event;
    _calls->sender = senderDeviceId;
    return completeOrFail(_calls->failure);
}

QCoro::Task<void> RecordingEngine::onFileOffer(FileTransferOffer offer, QString senderDeviceId)
{
    _calls->names << QStringLiteral("onFileOffer");
    _calls->transferId = offer.transferId;
    _calls->sender = senderDeviceId;
    return completeOrFail(_calls->failure);
}

QCoro::Task<void> RecordingEngine::onFileTransferStatus(QString transferId, TransferPhase phase,
    QString senderDeviceId, std::optional<QString> message, std::optional<qint64> bytesTransferred,
    std::optional<qint64> totalBytes)
{
    _calls->names << QStringLiteral("onFileTransferStatus");
    _calls->transferId = transferId;
    _calls->phase = phase;
    _calls->sender = senderDeviceId;
    // An absent optional overwrites an earlier value, so a report without a message empties
    // `message` even after one that had it.
    _calls->message = message;
    _calls->bytesTransferred = bytesTransferred;
    _calls->totalBytes = totalBytes;
    return completeOrFail(_calls->failure);
}

QCoro::Task<ServedTransferFile> RecordingEngine::onFileDownload(
    QString transferId, QString requesterDeviceId)
{
    _calls->names << QStringLiteral("onFileDownload");
    _calls->transferId = transferId;
    _calls->sender = requesterDeviceId;
    // `failure` is not consulted here; to make a download fail, serveFile itself has to throw.
    return serveLater(_calls->serveFile, transferId);
}

QCoro::Task<PairingSession> RecordingEngine::onPairRequest(
    DeviceIdentity requester, QString remoteHost, qint64 requesterPort)
{
    _calls->names << QStringLiteral("onPairRequest");
    _calls->identity = requester;
    _calls->remoteHost = remoteHost;
    _calls->port = requesterPort;
    return sessionOrFail(_calls->failure, _calls->session);
}

QCoro::Task<void> RecordingEngine::onPairAccept(DeviceIdentity responder, QString remoteHost,
    qint64 responderPort, QString sessionId, QString code, QString responderToken)
{
    _calls->names << QStringLiteral("onPairAccept");
    _calls->identity = responder;
    _calls->remoteHost = remoteHost;
    _calls->port = responderPort;
    _calls->sessionId = sessionId;
    _calls->code = code;
    _calls->responderToken = responderToken;
    return completeOrFail(_calls->failure);
}

QCoro::Task<void> RecordingEngine::onPairReject(QString sessionId)
{
    _calls->names << QStringLiteral("onPairReject");
    _calls->sessionId = sessionId;
    return completeOrFail(_calls->failure);
}

QCoro::Task<void> RecordingEngine::onPairCancel(QString sessionId)
{
    _calls->names << QStringLiteral("onPairCancel");
    _calls->sessionId = sessionId;
    return completeOrFail(_calls->failure);
}

// The unnamed arguments, the secret and account details, are not recorded.
QCoro::Task<void> RecordingEngine::onAccountLinkApprove(DeviceIdentity requester, QString sessionId,
    QString, QString, std::optional<QString>, std::optional<QString>)
{
    _calls->names << QStringLiteral("onAccountLinkApprove");
    _calls->identity = requester;
    _calls->sessionId = sessionId;
    return completeOrFail(_calls->failure);
}

bool RecordingEngine::isPaused() const
{
    _calls->names << QStringLiteral("isPaused");
    return _calls->isPaused;
}

QCoro::Task<bool> RecordingEngine::onPauseSyncRequest(bool paused, QString senderDeviceId)
{
    _calls->names << QStringLiteral("onPauseSyncRequest");
    _calls->paused = paused;
    _calls->sender = senderDeviceId;
    // Echoes the requested state and leaves `isPaused` alone: a request with true answers true
    // while isPaused() still gives its default false.
    return boolResult(paused);
}

} // namespace paxlume::test
