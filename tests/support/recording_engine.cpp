#include "support/recording_engine.h"

#include "support/async_test_support.h"

namespace paxlume::test {

namespace {

// Every answer comes on a later turn of the loop, as the engine's would.
QCoro::Task<void> completeOrFail(std::shared_ptr<const SyncException> failure)
{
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
    co_return co_await serveFile(std::move(transferId));
}

} // namespace

SyncPeerHandlers recordingHandlers(std::shared_ptr<EngineCalls> calls)
{
    SyncPeerHandlers handlers;
    handlers.onAccountLinkApprove = [calls](DeviceIdentity requester, QString sessionId, QString,
                                        QString, std::optional<QString>, std::optional<QString>) {
        calls->names << QStringLiteral("onAccountLinkApprove");
        calls->identity = requester;
        calls->sessionId = sessionId;
        return completeOrFail(calls->failure);
    };
    handlers.onPairRequest = [calls](DeviceIdentity requester, QString remoteHost, qint64 port) {
        calls->names << QStringLiteral("onPairRequest");
        calls->identity = requester;
        calls->remoteHost = remoteHost;
        calls->port = port;
        return sessionOrFail(calls->failure, calls->session);
    };
    handlers.onPairAccept = [calls](DeviceIdentity responder, QString remoteHost, qint64 port,
                                QString sessionId, QString code, QString responderToken) {
        calls->names << QStringLiteral("onPairAccept");
        calls->identity = responder;
        calls->remoteHost = remoteHost;
        calls->port = port;
        calls->sessionId = sessionId;
        calls->code = code;
        calls->responderToken = responderToken;
        return completeOrFail(calls->failure);
    };
    handlers.onPairReject = [calls](QString sessionId) {
        calls->names << QStringLiteral("onPairReject");
        calls->sessionId = sessionId;
        return completeOrFail(calls->failure);
    };
    handlers.onPairCancel = [calls](QString sessionId) {
        calls->names << QStringLiteral("onPairCancel");
        calls->sessionId = sessionId;
        return completeOrFail(calls->failure);
    };
    handlers.onPairUnpair = [calls](QString sender) {
        calls->names << QStringLiteral("onPairUnpair");
        calls->sender = sender;
        return completeOrFail(calls->failure);
    };
    handlers.onClipboardPush = [calls](ClipboardSyncEvent event, QString sender) {
        calls->names << QStringLiteral("onClipboardPush");
        calls->event = event;
        calls->sender = sender;
        return completeOrFail(calls->failure);
    };
    handlers.onFileOffer = [calls](FileTransferOffer offer, QString sender) {
        calls->names << QStringLiteral("onFileOffer");
        calls->transferId = offer.transferId;
        calls->sender = sender;
        return completeOrFail(calls->failure);
    };
    handlers.onFileTransferStatus = [calls](QString transferId, TransferPhase phase, QString sender,
                                        std::optional<QString> message, std::optional<qint64> bytes,
                                        std::optional<qint64> total) {
        calls->names << QStringLiteral("onFileTransferStatus");
        calls->transferId = transferId;
        calls->phase = phase;
        calls->sender = sender;
        calls->message = message;
        calls->bytesTransferred = bytes;
        calls->totalBytes = total;
        return completeOrFail(calls->failure);
    };
    handlers.onFileDownload = [calls](QString transferId, QString sender) {
        calls->names << QStringLiteral("onFileDownload");
        calls->transferId = transferId;
        calls->sender = sender;
        return serveLater(calls->serveFile, transferId);
    };
    handlers.onPauseSyncRequest = [calls](bool paused, QString sender) {
        calls->names << QStringLiteral("onPauseSyncRequest");
        calls->paused = paused;
        calls->sender = sender;
        return boolResult(paused);
    };
    handlers.isPaused = [calls] {
        calls->names << QStringLiteral("isPaused");
        return calls->isPaused;
    };
    handlers.validateToken = [calls](QString deviceId, QString token) {
        ++calls->validateTokenCalls;
        return deviceId == calls->acceptedDeviceId && token == calls->acceptedToken;
    };
    return handlers;
}

} // namespace paxlume::test
