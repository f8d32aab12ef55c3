/*
 * Gives the benchmark transports a ready peer: one object implements four handler interfaces and
 * passes itself out through handlers(). Inheritance is private, so outside code reaches the
 * overrides through those pointers. The members are const, so no request changes the device
 * itself; effects come from the two callbacks given at construction.
 */
#pragma once

// One device's side of the peer requests in the benchmarks: it accepts one peer, answers every
// request at once, runs `onPush` at each clipboard push and serves downloads with `serve` (a
// download without it fails, as an unset handler does).

#include "core/services/crypto_utils.h"
#include "core/services/sync_peer_requests.h"

#include <functional>

namespace paxlume::bench {

class BenchDevice final : SyncPeerLinkHandler,
                          SyncClipboardPushHandler,
                          SyncTransferRequestHandler,
                          SyncPauseRequestHandler {
public:
    using Serve = std::function<QCoro::Task<ServedTransferFile>(QString transferId)>;

    BenchDevice(DeviceIdentity identity, QString acceptedDevice, QString acceptedToken,
        std::function<void()> onPush = {}, Serve serve = {})
        : _identity(std::move(identity))
        , _acceptedDevice(std::move(acceptedDevice))
        , _acceptedToken(std::move(acceptedToken))
        , _onPush(std::move(onPush))
        , _serve(std::move(serve))
    {
    }

    // The result holds raw pointers to this object, so the device must outlive whatever uses them,
    // and a copy needs its own call.
    SyncPeerRequestHandlers handlers()
    {
        return {.links = this, .clipboard = this, .transfers = this, .pause = this};
    }

private:
    static QCoro::Task<void> done() { co_return; }
    static QCoro::Task<bool> answer(bool value) { co_return value; }

    bool validateToken(const QString &deviceId, const QString &token) const override
    {
        // With "bench-reader" and "bench-token" accepted, "bench-pinger" fails on the id and its
        // token is never compared.
        return deviceId == _acceptedDevice
            && CryptoUtils::constantTimeEquals(token, _acceptedToken);
    }
    DeviceIdentity localIdentity() const override { return _identity; }
    QString trustedCertFingerprint(const QString &) const override { return {}; }
    QCoro::Task<void> onPairUnpair(QString) override { return done(); }
    void onConnectedDeviceIdsChanged(QStringList) override { }
    void onPeerEndpointObserved(QString, QString) override { }
    void onPeerIdentityObserved(DeviceIdentity) override { }

    QCoro::Task<void> onClipboardPush(ClipboardSyncEvent, QString) override
    {
        // Calling an empty std::function throws, and the callback is optional. It runs before the
        // task is returned, so a slow one delays the answer.
        if (_onPush)
            _onPush();
        return done();
    }

    QCoro::Task<void> onFileOffer(FileTransferOffer, QString) override { return done(); }
    QCoro::Task<void> onFileTransferStatus(QString, TransferPhase, QString, std::optional<QString>,
        std::optional<qint64>, std::optional<qint64>) override
    {
        return done();
    }
    QCoro::Task<ServedTransferFile> onFileDownload(QString transferId, QString) override
    {
        // This is no coroutine, so the exception leaves the call itself, before a task exists to
        // await.
        if (!_serve)
            throw std::bad_function_call();
        return _serve(std::move(transferId));
    }

    bool isPaused() const override { return false; }
    // Echoes the requested state without storing it: after a request for true, isPaused() still
    // returns false.
    QCoro::Task<bool> onPauseSyncRequest(bool paused, QString) override { return answer(paused); }

    const DeviceIdentity _identity;
    const QString _acceptedDevice;
    const QString _acceptedToken;
    const std::function<void()> _onPush;
    const Serve _serve;
};

} // namespace paxlume::bench
