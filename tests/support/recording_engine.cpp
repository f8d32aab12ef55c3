#include "support/recording_engine.h"

namespace paxlume::test {

namespace {

QCoro::Task<void> completeOrFail(std::shared_ptr<const SyncException> failure)
{
    if (failure)
        failure->raise();
    co_return;
}

QCoro::Task<PairingSession> sessionOrFail(
    std::shared_ptr<const SyncException> failure, PairingSession session)
{
    if (failure)
        failure->raise();
    co_return session;
}

QCoro::Task<bool> boolResult(bool value)
{
    co_return value;
}

} // namespace

SyncHttpServerCallbacks recordingCallbacks(std::shared_ptr<EngineCalls> calls)
{
    SyncHttpServerCallbacks callbacks;
    callbacks.onAccountLinkApprove = [calls](DeviceIdentity requester, QString sessionId, QString,
                                         QString, std::optional<QString>, std::optional<QString>) {
        calls->names << QStringLiteral("onAccountLinkApprove");
        calls->identity = requester;
        calls->sessionId = sessionId;
        return completeOrFail(calls->failure);
    };
    callbacks.onPairRequest = [calls](DeviceIdentity requester, QString remoteHost, qint64 port) {
        calls->names << QStringLiteral("onPairRequest");
        calls->identity = requester;
        calls->remoteHost = remoteHost;
        calls->port = port;
        return sessionOrFail(calls->failure, calls->session);
    };
    callbacks.onPairAccept = [calls](DeviceIdentity responder, QString remoteHost, qint64 port,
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
    callbacks.onPairReject = [calls](QString sessionId) {
        calls->names << QStringLiteral("onPairReject");
        calls->sessionId = sessionId;
        return completeOrFail(calls->failure);
    };
    callbacks.onPairCancel = [calls](QString sessionId) {
        calls->names << QStringLiteral("onPairCancel");
        calls->sessionId = sessionId;
        return completeOrFail(calls->failure);
    };
    callbacks.onPairUnpair = [calls](QString sender) {
        calls->names << QStringLiteral("onPairUnpair");
        calls->sender = sender;
        return completeOrFail(calls->failure);
    };
    callbacks.onClipboardPush = [calls](ClipboardSyncEvent event, QString sender) {
        calls->names << QStringLiteral("onClipboardPush");
        calls->event = event;
        calls->sender = sender;
        return completeOrFail(calls->failure);
    };
    callbacks.onFileOffer = [calls](FileTransferOffer offer, QString sender) {
        calls->names << QStringLiteral("onFileOffer");
        calls->transferId = offer.transferId;
        calls->sender = sender;
        return completeOrFail(calls->failure);
    };
    callbacks.onFileTransferStatus = [calls](QString transferId, TransferPhase phase,
                                         QString sender, std::optional<QString> message,
                                         std::optional<qint64> bytes, std::optional<qint64> total) {
        calls->names << QStringLiteral("onFileTransferStatus");
        calls->transferId = transferId;
        calls->phase = phase;
        calls->sender = sender;
        calls->message = message;
        calls->bytesTransferred = bytes;
        calls->totalBytes = total;
        return completeOrFail(calls->failure);
    };
    callbacks.onFileDownload = [calls](QString transferId, QString sender) {
        calls->names << QStringLiteral("onFileDownload");
        calls->transferId = transferId;
        calls->sender = sender;
        return calls->serveFile(transferId);
    };
    callbacks.onPauseSyncRequest = [calls](bool paused, QString sender) {
        calls->names << QStringLiteral("onPauseSyncRequest");
        calls->paused = paused;
        calls->sender = sender;
        return boolResult(paused);
    };
    callbacks.isPaused = [calls] {
        calls->names << QStringLiteral("isPaused");
        return calls->isPaused;
    };
    callbacks.validateToken = [calls](QString deviceId, QString token) {
        ++calls->validateTokenCalls;
        return deviceId == calls->acceptedDeviceId && token == calls->acceptedToken;
    };
    return callbacks;
}

} // namespace paxlume::test
