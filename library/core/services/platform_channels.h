#pragma once

// The library's side of the host channels that carry sync work: clipboard, notifications,
// file ingress (pending shares, opening received files, native direct-route downloads) and
// network changes. The bridges translate between the engine's calls and channel messages and
// turn host events into library values; they decide nothing about sync.
//
// A "missing channel" is a MissingChannelException from the channel layer (the host has no
// handler, or answered "not implemented"). Operations documented as tolerating it complete with
// their neutral result; every other failure, and PlatformException above all, reaches the
// caller unchanged.
//
// One instance of each bridge serves the whole process. Their streams are made once and shared
// by every listener; each listens to its event channel only while it has listeners.

#include "channels/messenger.h"
#include "core/async/broadcast_stream.h"
#include "core/async/stream_relay.h"
#include "core/domain/entities/transfer_content_metadata.h"
#include "core/domain/json/json_codec.h"
#include "core/services/host/host_interfaces.h"
#include "core/services/transfer/native_transfer_downloader.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>

namespace paxlume {

// The host answered with a value of another kind than the method gives (a map where a list
// belongs, a number where a flag belongs).
class UnexpectedReplyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Used when the host has no clipboard channel: the UI toolkit's own clipboard.
class ClipboardFallback {
public:
    virtual ~ClipboardFallback() = default;
    virtual void writeText(const QString &text) = 0;
    virtual std::optional<QString> readText() = 0;

    // The QGuiApplication clipboard while one exists; otherwise writes go nowhere and reads give
    // none (a headless process has no clipboard of its own).
    static std::shared_ptr<ClipboardFallback> toolkit();
};

// Channel "paxlume/clipboard" and events "paxlume/clipboard_events"; the engine's clipboard.
class ClipboardPlatformBridge : public HostClipboard {
public:
    explicit ClipboardPlatformBridge(Messenger messenger,
        std::shared_ptr<ClipboardFallback> fallback = ClipboardFallback::toolkit());

    // Switch the host's clipboard polling on or off; a missing channel is ignored.
    QCoro::Task<void> startMonitoring() override;
    QCoro::Task<void> stopMonitoring() override;
    // Replaces the clipboard's plain text (the host does not report this write back); without a
    // channel, through the fallback.
    QCoro::Task<void> writeText(QString text, bool isSensitive = false) override;
    // The clipboard's plain text or none; without a channel, from the fallback.
    QCoro::Task<std::optional<QString>> readText() const;

    // One text per clipboard change the host reports; other payloads and errors are dropped.
    Stream<QString> clipboardChanges() const override { return _changes.stream(); }

private:
    Messenger _messenger;
    std::shared_ptr<ClipboardFallback> _fallback;
    StreamRelay<QVariant, QString> _changes;
};

// Channel "paxlume/notifications" and events "paxlume/notification_actions"; the engine's
// notifications. None of the calls has a fallback: a missing channel or a host error fails the
// call.
class NotificationBridge : public HostNotifications {
public:
    explicit NotificationBridge(Messenger messenger);

    // `transferId` is a transfer id or "batch:<batchId>"; the host uses it as the notification's
    // identifier and gives it back as the action's "transferId".
    QCoro::Task<void> showTransferNotification(
        QString fileName, QString sourceLabel, QString transferId) override;
    QCoro::Task<void> showPairingRequestNotification(
        QString requesterName, QString requesterPlatform, QString sessionId) override;
    QCoro::Task<void> showSuccessNotification(QString fileName, QString savedPath,
        std::optional<QString> mimeType = std::nullopt) override;
    QCoro::Task<void> cancelNotification(QString notificationId) override;
    QCoro::Task<void> cancelPairingRequestNotification(QString sessionId) override;
    // A null answer reads as false.
    QCoro::Task<bool> requestPermission() override;

    // An event that is not a map is the action "unknown" with no params; a map gives its
    // "action" ("unknown" when absent; not text: an error on the stream) and its "params" map
    // (empty when absent or not a map).
    Stream<ServiceAction> actions() const override { return _actions.stream(); }

private:
    Messenger _messenger;
    StreamRelay<QVariant, ServiceAction> _actions;
};

// Channel "paxlume/file_ingress" and events "paxlume/file_ingress_events" and
// "paxlume/file_ingress_receive_events".
// The engine's file ingress.
class FileIngressPlatformBridge : public HostFileIngress,
                                  public std::enable_shared_from_this<FileIngressPlatformBridge> {
public:
    explicit FileIngressPlatformBridge(Messenger messenger);

    // One signal each time the host reports queued shares; error events reach the listener.
    Stream<Unit> events() const override { return _events.stream(); }

    // The shares the host queued, in its order; each is handed out once (the host removes them
    // from its queue as it answers). A null answer or a missing channel gives an empty list;
    // elements that are not maps are skipped, and so is (with a debug line) a map holding a value
    // of the wrong type, so that one bad entry does not lose the rest of the batch.
    QCoro::Task<QList<NativeShareManifest>> consumePendingShares() override;
    QCoro::Task<QList<NativeShareDispatchManifest>> consumePendingShareDispatches() override;

    // A missing channel is ignored.
    QCoro::Task<void> openSavedFile(std::optional<QString> mimeType, QString savedPath) const;
    QCoro::Task<void> revealSavedFile(QString savedPath) const;
    QCoro::Task<void> unregisterDirectTransfer(QString transferId) override;

    // The native download client over this bridge, keeping the bridge alive; none for a bridge
    // that no shared_ptr owns.
    std::shared_ptr<NativeTransferDownloader> nativeDownloader() const override;

    // Runs one native download in the host and completes when it has ended: the result, or
    // none for a null answer. `onProgress` is kept under the request id while the call runs and
    // removed when it ends, whatever the outcome; only "progress" events reach it. A missing
    // channel and every host error fail the call; a cancelled download fails with the
    // PlatformException code "transfer_cancelled".
    QCoro::Task<std::optional<NativeReceiveDownloadResult>> downloadDirectTransfer(
        NativeDownloadRequest request, DownloadProgressCallback onProgress);
    // Forgets the progress callback first, then asks the host to cancel; a missing channel is
    // ignored.
    QCoro::Task<void> cancelDirectTransferDownload(QString requestId);

private:
    struct Downloads;

    void _ensureReceiveListener();
    static QCoro::Task<std::optional<NativeReceiveDownloadResult>> _runDownload(Messenger messenger,
        std::shared_ptr<Downloads> downloads, QString requestId, QVariantMap arguments);

    Messenger _messenger;
    StreamRelay<QVariant, Unit> _events;
    std::shared_ptr<Downloads> _downloads;
};

// Events "paxlume/network_events": one signal per reachability change. Errors are dropped; a
// payload that is not text still signals, after a debug line.
class NetworkPlatformBridge : public HostNetworkChanges {
public:
    explicit NetworkPlatformBridge(Messenger messenger);

    Stream<Unit> changes() const override { return _changes.stream(); }

private:
    StreamRelay<QVariant, Unit> _changes;
};

// Channel values as JSON, for reading records with their JSON forms (bytes become binary).
Json channelValueToJson(const QVariant &value);

} // namespace paxlume
