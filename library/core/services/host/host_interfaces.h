#pragma once

// What the sync engine needs of the host program, as small interfaces of the core: the
// application's lifecycle, the clipboard, notifications, file ingress, network changes and a
// file picker. The application shell adapts them over its channel bridges (platform_channels);
// the core never links the channel layer. Tests give fakes that answer on a later loop turn.
//
// Also here: the values that arrive from the host through those bridges.

#include "contract/host_channels.h"
#include "core/async/broadcast_stream.h"
#include "core/domain/entities/transfer_content_metadata.h"
#include "core/domain/json/json_codec.h"
#include "core/services/transfer/native_transfer_downloader.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>

namespace paxlume {

// An action the user chose on a native notification.
struct ServiceAction {
    QString action; // "unknown" when the event carried none
    QVariantMap params;
};

// A key of the contract headers, in the form the JSON field descriptors take.
constexpr std::string_view jsonKey(QLatin1StringView key)
{
    return {key.data(), static_cast<std::size_t>(key.size())};
}

// One file shared from the file manager, waiting to be staged as a draft: an entry of a
// pending-share queue file, read with the host's keys. The host never writes "contentKind": the
// kind is inferred from "mimeType" and "fileName".
struct NativeShareManifest {
    QString sourcePath;
    QString fileName;
    qint64 fileSizeBytes = 0;
    qint64 createdAtMs = 0;
    TransferContentKind contentKind = TransferContentKind::file;
    std::optional<QString> mimeType;
    std::optional<QString> batchId;
    std::optional<QString> relativePath;

    static auto jsonFields()
    {
        using R = NativeShareManifest;
        using namespace file_ingress_channel;
        return std::tuple {field(jsonKey(kSourcePath), &R::sourcePath),
            field(jsonKey(kFileName), &R::fileName),
            field(jsonKey(kFileSizeBytes), &R::fileSizeBytes),
            field(jsonKey(kCreatedAtMs), &R::createdAtMs),
            fieldReadBy(jsonKey(kContentKind), &R::contentKind, &transferContentKindFromJson),
            field(jsonKey(kMimeType), &R::mimeType), field(jsonKey(kBatchId), &R::batchId),
            field(jsonKey(kRelativePath), &R::relativePath)};
    }
    Json toJson() const { return recordToJson(*this); }
    static NativeShareManifest fromJson(const Json &json)
    {
        return recordFromJson<NativeShareManifest>(json);
    }
};

// The same entry from the dispatch queue: shared from the file manager straight to a chosen
// device.
struct NativeShareDispatchManifest : NativeShareManifest {
    QString targetDeviceId;

    static auto jsonFields()
    {
        return std::tuple_cat(NativeShareManifest::jsonFields(),
            std::tuple {field(jsonKey(file_ingress_channel::kTargetDeviceId),
                &NativeShareDispatchManifest::targetDeviceId)});
    }
    Json toJson() const { return recordToJson(*this); }
    static NativeShareDispatchManifest fromJson(const Json &json)
    {
        return recordFromJson<NativeShareDispatchManifest>(json);
    }
};

// The application's lifecycle as the UI toolkit reports it. Only `resumed` counts as the
// foreground.
enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

class HostLifecycle {
public:
    virtual ~HostLifecycle() = default;
    // None while the toolkit has reported no state yet.
    virtual std::optional<AppLifecycleState> currentState() const = 0;
    // Each state the toolkit reports from now on.
    virtual Stream<AppLifecycleState> changes() const = 0;
};

class HostClipboard {
public:
    virtual ~HostClipboard() = default;
    // Switch the host's clipboard polling on or off.
    virtual QCoro::Task<void> startMonitoring() = 0;
    virtual QCoro::Task<void> stopMonitoring() = 0;
    // Replaces the clipboard's plain text; the host does not report this write back.
    virtual QCoro::Task<void> writeText(QString text, bool isSensitive) = 0;
    // One text per clipboard change while monitoring is on.
    virtual Stream<QString> clipboardChanges() const = 0;
};

class HostNotifications {
public:
    virtual ~HostNotifications() = default;
    // `transferId` is a transfer id or "batch:<batchId>"; it comes back as the action's
    // "transferId".
    virtual QCoro::Task<void> showTransferNotification(
        QString fileName, QString sourceLabel, QString transferId)
        = 0;
    virtual QCoro::Task<void> showPairingRequestNotification(
        QString requesterName, QString requesterPlatform, QString sessionId)
        = 0;
    virtual QCoro::Task<void> showSuccessNotification(
        QString fileName, QString savedPath, std::optional<QString> mimeType)
        = 0;
    virtual QCoro::Task<void> cancelNotification(QString notificationId) = 0;
    virtual QCoro::Task<void> cancelPairingRequestNotification(QString sessionId) = 0;
    virtual QCoro::Task<bool> requestPermission() = 0;
    // The actions the user chose ("ACCEPT_TRANSFER", ..., "unknown" for a malformed event).
    virtual Stream<ServiceAction> actions() const = 0;
};

class HostFileIngress {
public:
    virtual ~HostFileIngress() = default;
    // One signal each time the host reports queued shares.
    virtual Stream<Unit> events() const = 0;
    // The queued shares, each handed out once, in the host's order.
    virtual QCoro::Task<QList<NativeShareManifest>> consumePendingShares() = 0;
    virtual QCoro::Task<QList<NativeShareDispatchManifest>> consumePendingShareDispatches() = 0;
    virtual QCoro::Task<void> unregisterDirectTransfer(QString transferId) = 0;
    // The host's client for the plain direct download route; none skips that route.
    virtual std::shared_ptr<NativeTransferDownloader> nativeDownloader() const = 0;
};

class HostNetworkChanges {
public:
    virtual ~HostNetworkChanges() = default;
    // One signal per reachability change of the machine's network.
    virtual Stream<Unit> changes() const = 0;
};

// The host as the engine sees it. Every member is set: inert() gives stand-ins for a process
// without a host (monitoring does nothing, streams never deliver, notifications are dropped,
// queues are empty).
struct HostInterfaces {
    std::shared_ptr<HostLifecycle> lifecycle;
    std::shared_ptr<HostClipboard> clipboard;
    std::shared_ptr<HostNotifications> notifications;
    std::shared_ptr<HostFileIngress> fileIngress;
    std::shared_ptr<HostNetworkChanges> networkChanges;

    static HostInterfaces inert();
};

} // namespace paxlume
