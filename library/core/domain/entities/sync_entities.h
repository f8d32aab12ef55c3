#pragma once

// The records that devices exchange and that the stores keep: identities, peers, pairing
// sessions, clipboard events, history, pending unpairs, the account-link ticket, and the records
// of file transfer (drafts, transfers, offers).
// Records are plain values; a copy never shares state with its original.

#include "core/async/clock.h"
#include "core/domain/entities/transfer_content_metadata.h"
#include "core/domain/json/json_codec.h"

#include <QString>

#include <optional>
#include <tuple>

namespace paxlume {

struct DeviceIdentity {
    QString deviceId;
    QString displayName;
    QString platform;
    QString certFingerprint;
    std::optional<QString> accountFingerprint;

    struct Changes {
        Keep<QString> displayName;
        Keep<QString> platform;
        Keep<QString> certFingerprint;
        Clearable<QString> accountFingerprint;
    };
    // deviceId never changes.
    DeviceIdentity copyWith(const Changes &changes) const;

    static auto jsonFields()
    {
        using R = DeviceIdentity;
        return std::tuple {field("deviceId", &R::deviceId), field("displayName", &R::displayName),
            field("platform", &R::platform), field("certFingerprint", &R::certFingerprint),
            field("accountFingerprint", &R::accountFingerprint)};
    }
    Json toJson() const { return recordToJson(*this); }
    static DeviceIdentity fromJson(const Json &json)
    {
        return recordFromJson<DeviceIdentity>(json);
    }
};

struct PairedPeer {
    DeviceIdentity identity;
    QString host;
    qint64 port = 0;
    QString token;
    qint64 pairedAtMs = 0;
    qint64 updatedAtMs = 0;
    std::optional<QString> customName;

    struct Changes {
        Keep<DeviceIdentity> identity;
        Keep<QString> host;
        Keep<qint64> port;
        Keep<QString> token;
        Keep<qint64> updatedAtMs;
    };
    // pairedAtMs and customName never change.
    PairedPeer copyWith(const Changes &changes) const;

    static auto jsonFields()
    {
        using R = PairedPeer;
        return std::tuple {field("identity", &R::identity), field("host", &R::host),
            field("port", &R::port), field("token", &R::token), field("pairedAtMs", &R::pairedAtMs),
            field("updatedAtMs", &R::updatedAtMs), field("customName", &R::customName)};
    }
    Json toJson() const { return recordToJson(*this); }
    static PairedPeer fromJson(const Json &json) { return recordFromJson<PairedPeer>(json); }
};

struct PairingSession {
    QString sessionId;
    QString code;
    qint64 createdAtMs = 0;
    qint64 expiresAtMs = 0;
    DeviceIdentity peer;

    struct Changes {
        Keep<DeviceIdentity> peer;
        Keep<qint64> createdAtMs;
        Keep<qint64> expiresAtMs;
    };
    // sessionId and code never change.
    PairingSession copyWith(const Changes &changes) const;

    // A session whose expiry equals now is still live.
    bool isExpired(const Clock &clock = Clock::system()) const
    {
        return expiresAtMs < clock.nowMs();
    }

    static auto jsonFields()
    {
        using R = PairingSession;
        return std::tuple {field("sessionId", &R::sessionId), field("code", &R::code),
            field("createdAtMs", &R::createdAtMs), field("expiresAtMs", &R::expiresAtMs),
            field("peer", &R::peer)};
    }
    Json toJson() const { return recordToJson(*this); }
    static PairingSession fromJson(const Json &json)
    {
        return recordFromJson<PairingSession>(json);
    }
};

struct ClipboardSyncEvent {
    QString eventId;
    QString sourceDeviceId;
    qint64 createdAtMs = 0;
    QString text;
    QString textHash;
    bool isSensitive = false;
    bool isManual = false;

    static auto jsonFields()
    {
        using R = ClipboardSyncEvent;
        return std::tuple {field("eventId", &R::eventId),
            field("sourceDeviceId", &R::sourceDeviceId), field("createdAtMs", &R::createdAtMs),
            field("text", &R::text), field("textHash", &R::textHash),
            field("isSensitive", &R::isSensitive), field("isManual", &R::isManual)};
    }
    Json toJson() const { return recordToJson(*this); }
    static ClipboardSyncEvent fromJson(const Json &json)
    {
        return recordFromJson<ClipboardSyncEvent>(json);
    }
};

enum class ClipboardDirection { local, remote };

template <>
struct EnumNames<ClipboardDirection> {
    static constexpr const char *kTypeName = "ClipboardDirection";
    static constexpr std::array<std::string_view, 2> kValues {"local", "remote"};
};

struct HistoryEntry {
    QString eventId;
    QString text;
    QString sourceDeviceId;
    QString sourceLabel;
    qint64 createdAtMs = 0;
    ClipboardDirection direction = ClipboardDirection::local;

    static auto jsonFields()
    {
        using R = HistoryEntry;
        return std::tuple {field("eventId", &R::eventId), field("text", &R::text),
            field("sourceDeviceId", &R::sourceDeviceId), field("sourceLabel", &R::sourceLabel),
            field("createdAtMs", &R::createdAtMs),
            field("direction", &R::direction, ClipboardDirection::local)};
    }
    Json toJson() const { return recordToJson(*this); }
    static HistoryEntry fromJson(const Json &json) { return recordFromJson<HistoryEntry>(json); }
};

struct PendingRemoteUnpair {
    QString deviceId;
    QString host;
    qint64 port = 0;
    QString certFingerprint;
    QString token;
    qint64 createdAtMs = 0;
    qint64 updatedAtMs = 0;

    // A notice for `peer`, stamped now.
    static PendingRemoteUnpair fromPeer(
        const PairedPeer &peer, const Clock &clock = Clock::system());

    static auto jsonFields()
    {
        using R = PendingRemoteUnpair;
        return std::tuple {field("deviceId", &R::deviceId), field("host", &R::host),
            field("port", &R::port), field("certFingerprint", &R::certFingerprint),
            field("token", &R::token), field("createdAtMs", &R::createdAtMs),
            field("updatedAtMs", &R::updatedAtMs)};
    }
    Json toJson() const { return recordToJson(*this); }
    static PendingRemoteUnpair fromJson(const Json &json)
    {
        return recordFromJson<PendingRemoteUnpair>(json);
    }
};

// What the desktop shows as a QR code so that a signed-in phone can link it. No fromJson.
struct AccountLinkTicket {
    static constexpr qint64 kLifetimeMs = 90'000;

    QString sessionId;
    QString secret;
    QString host;
    qint64 port = 0;
    QString deviceId;
    QString displayName;
    QString platform;
    QString certFingerprint;
    qint64 createdAtMs = 0;
    qint64 expiresAtMs = 0;

    bool isExpired(const Clock &clock = Clock::system()) const
    {
        return expiresAtMs < clock.nowMs();
    }

    // {"kind":"account_link","version":1, then the ten fields in order}.
    Json toJson() const;
    // toJson as compact UTF-8 JSON text.
    QByteArray qrPayload() const;

    static auto jsonFields()
    {
        using R = AccountLinkTicket;
        return std::tuple {field("sessionId", &R::sessionId), field("secret", &R::secret),
            field("host", &R::host), field("port", &R::port), field("deviceId", &R::deviceId),
            field("displayName", &R::displayName), field("platform", &R::platform),
            field("certFingerprint", &R::certFingerprint), field("createdAtMs", &R::createdAtMs),
            field("expiresAtMs", &R::expiresAtMs)};
    }
};

// ---------------------------------------------------------------------------------------------
// File transfer

enum class TransferDirection { outgoing, incoming };

template <>
struct EnumNames<TransferDirection> {
    static constexpr const char *kTypeName = "TransferDirection";
    static constexpr std::array<std::string_view, 2> kValues {"outgoing", "incoming"};
};

// waitingForTarget is only the default of a record read without a phase.
enum class TransferPhase {
    waitingForTarget,
    offered,
    waitingForAccept,
    preparing,
    sending,
    downloading,
    verifying,
    saving,
    saved,
    rejected,
    failed,
};

template <>
struct EnumNames<TransferPhase> {
    static constexpr const char *kTypeName = "TransferPhase";
    static constexpr std::array<std::string_view, 11> kValues {"waitingForTarget", "offered",
        "waitingForAccept", "preparing", "sending", "downloading", "verifying", "saving", "saved",
        "rejected", "failed"};
};

// The final phases: saved, rejected and failed.
constexpr bool isTerminalPhase(TransferPhase phase)
{
    return phase == TransferPhase::saved || phase == TransferPhase::rejected
        || phase == TransferPhase::failed;
}

// nativeShare: a file-manager share that the user opens in the application; manual: everything
// else.
enum class LocalShareIngress { manual, nativeShare };

template <>
struct EnumNames<LocalShareIngress> {
    static constexpr const char *kTypeName = "LocalShareIngress";
    static constexpr std::array<std::string_view, 2> kValues {"manual", "nativeShare"};
};

// A file staged for sending (a draft).
struct StagedLocalShare {
    QString draftId;
    QString sourcePath;
    QString stagedPath; // the managed copy, "" until one exists
    QString fileName;
    qint64 fileSizeBytes = 0;
    QString checksumSha256; // "" until computed
    qint64 createdAtMs = 0;
    LocalShareIngress ingress = LocalShareIngress::manual;
    TransferContentKind contentKind = TransferContentKind::file;
    std::optional<QString> mimeType;
    std::optional<QString> batchId;
    std::optional<QString> relativePath;

    // Replaces exactly these three fields and infers the kind again from the name and MIME type,
    // keeping the current kind when they determine none.
    StagedLocalShare copyWith(
        QString checksumSha256, qint64 fileSizeBytes, QString stagedPath) const;

    bool operator==(const StagedLocalShare &) const = default;

    static auto jsonFields()
    {
        using R = StagedLocalShare;
        return std::tuple {field("draftId", &R::draftId), field("sourcePath", &R::sourcePath),
            field("stagedPath", &R::stagedPath), field("fileName", &R::fileName),
            field("fileSizeBytes", &R::fileSizeBytes), field("checksumSha256", &R::checksumSha256),
            field("createdAtMs", &R::createdAtMs),
            field("ingress", &R::ingress, LocalShareIngress::manual),
            fieldReadBy("contentKind", &R::contentKind, transferContentKindFromJson),
            field("mimeType", &R::mimeType), field("batchId", &R::batchId),
            field("relativePath", &R::relativePath)};
    }
    Json toJson() const { return recordToJson(*this); }
    static StagedLocalShare fromJson(const Json &json)
    {
        return recordFromJson<StagedLocalShare>(json);
    }
};

// The wire body of a file offer.
struct FileTransferOffer {
    QString transferId;
    QString sourceDeviceId;
    QString sourceLabel;
    QString fileName;
    qint64 fileSizeBytes = 0;
    QString checksumSha256;
    qint64 createdAtMs = 0;
    TransferContentKind contentKind = TransferContentKind::file;
    std::optional<QString> mimeType;
    std::optional<QString> batchId;
    std::optional<QString> relativePath;
    std::optional<qint64> directDownloadPort;
    std::optional<QString> directDownloadToken;
    bool directDownloadSecure = true;

    // The sender's direct route counts only with a port above 0 and a non-empty token.
    bool offersDirectDownload() const
    {
        return directDownloadPort.value_or(0) > 0
            && !directDownloadToken.value_or(QString()).isEmpty();
    }

    static auto jsonFields()
    {
        using R = FileTransferOffer;
        return std::tuple {field("transferId", &R::transferId),
            field("sourceDeviceId", &R::sourceDeviceId), field("sourceLabel", &R::sourceLabel),
            field("fileName", &R::fileName), field("fileSizeBytes", &R::fileSizeBytes),
            field("checksumSha256", &R::checksumSha256), field("createdAtMs", &R::createdAtMs),
            fieldReadBy("contentKind", &R::contentKind, transferContentKindFromJson),
            field("mimeType", &R::mimeType), field("batchId", &R::batchId),
            field("relativePath", &R::relativePath),
            field("directDownloadPort", &R::directDownloadPort),
            field("directDownloadToken", &R::directDownloadToken),
            field("directDownloadSecure", &R::directDownloadSecure, true)};
    }
    Json toJson() const { return recordToJson(*this); }
    static FileTransferOffer fromJson(const Json &json)
    {
        return recordFromJson<FileTransferOffer>(json);
    }
};

// One transfer in either direction, as this device sees it.
struct FileTransferRecord {
    QString transferId; // the same on both devices
    QString fileName;
    qint64 fileSizeBytes = 0;
    QString checksumSha256;
    QString sourceDeviceId;
    QString sourceLabel;
    QString targetDeviceId;
    QString targetLabel;
    TransferDirection direction = TransferDirection::outgoing;
    TransferPhase phase = TransferPhase::waitingForTarget;
    qint64 createdAtMs = 0;
    qint64 updatedAtMs = 0;
    TransferContentKind contentKind = TransferContentKind::file;
    std::optional<QString> localDraftId;
    // The staged copy an outgoing transfer serves, or the partial download of an incoming one.
    std::optional<QString> stagedPath;
    std::optional<QString> savedPath;
    std::optional<QString> failureMessage;
    std::optional<QString> mimeType;
    std::optional<QString> batchId;
    std::optional<QString> relativePath;
    qint64 bytesTransferred = 0;
    std::optional<qint64> progressStartedAtMs;
    std::optional<qint64> lastProgressAtMs;
    std::optional<double> smoothedBytesPerSec;
    std::optional<qint64> etaMs;
    std::optional<qint64> prepareStartedAtMs;
    std::optional<qint64> verifyStartedAtMs;
    std::optional<qint64> saveStartedAtMs;
    std::optional<qint64> directDownloadPort;
    std::optional<QString> directDownloadToken;
    bool directDownloadSecure = true; // pinned HTTPS rather than plain HTTP

    struct Changes {
        Keep<QString> transferId;
        Keep<QString> fileName;
        Keep<qint64> fileSizeBytes;
        Keep<QString> checksumSha256;
        Keep<TransferPhase> phase;
        Keep<qint64> updatedAtMs;
        // Omitted: inferred again from the new name and MIME type, keeping the current kind
        // when they determine none.
        Keep<TransferContentKind> contentKind;
        Clearable<QString> stagedPath;
        Clearable<QString> savedPath;
        Clearable<QString> failureMessage;
        Clearable<QString> mimeType;
        Clearable<QString> relativePath;
        Keep<qint64> bytesTransferred;
        Clearable<qint64> progressStartedAtMs;
        Clearable<qint64> lastProgressAtMs;
        Clearable<double> smoothedBytesPerSec;
        Clearable<qint64> etaMs;
        Clearable<qint64> prepareStartedAtMs;
        Clearable<qint64> verifyStartedAtMs;
        Clearable<qint64> saveStartedAtMs;
    };
    // The devices and labels, direction, createdAtMs, localDraftId, batchId and the direct route
    // never change.
    FileTransferRecord copyWith(const Changes &changes) const;

    // bytesTransferred / fileSizeBytes within [0, 1] while bytes move (incoming and downloading,
    // or outgoing and sending) and the size is known; none otherwise.
    std::optional<double> progressFraction() const;
    TransferContentMetadata metadata() const { return TransferContentMetadata {contentKind}; }
    FileTransferOffer toOffer() const;

    static auto jsonFields()
    {
        using R = FileTransferRecord;
        return std::tuple {field("transferId", &R::transferId), field("fileName", &R::fileName),
            field("fileSizeBytes", &R::fileSizeBytes), field("checksumSha256", &R::checksumSha256),
            field("sourceDeviceId", &R::sourceDeviceId), field("sourceLabel", &R::sourceLabel),
            field("targetDeviceId", &R::targetDeviceId), field("targetLabel", &R::targetLabel),
            field("direction", &R::direction, TransferDirection::outgoing),
            field("phase", &R::phase, TransferPhase::waitingForTarget),
            field("createdAtMs", &R::createdAtMs), field("updatedAtMs", &R::updatedAtMs),
            fieldReadBy("contentKind", &R::contentKind, transferContentKindFromJson),
            field("localDraftId", &R::localDraftId), field("stagedPath", &R::stagedPath),
            field("savedPath", &R::savedPath), field("failureMessage", &R::failureMessage),
            field("mimeType", &R::mimeType), field("batchId", &R::batchId),
            field("relativePath", &R::relativePath),
            field("bytesTransferred", &R::bytesTransferred),
            field("progressStartedAtMs", &R::progressStartedAtMs),
            field("lastProgressAtMs", &R::lastProgressAtMs),
            field("smoothedBytesPerSec", &R::smoothedBytesPerSec), field("etaMs", &R::etaMs),
            field("prepareStartedAtMs", &R::prepareStartedAtMs),
            field("verifyStartedAtMs", &R::verifyStartedAtMs),
            field("saveStartedAtMs", &R::saveStartedAtMs),
            field("directDownloadPort", &R::directDownloadPort),
            field("directDownloadToken", &R::directDownloadToken),
            field("directDownloadSecure", &R::directDownloadSecure, true)};
    }
    Json toJson() const { return recordToJson(*this); }
    static FileTransferRecord fromJson(const Json &json)
    {
        return recordFromJson<FileTransferRecord>(json);
    }
};

// Where a received file was saved; fileName differs from the offered one when that was taken.
// No fromJson.
struct SavedIncomingFile {
    QString savedPath;
    QString fileName;

    static auto jsonFields()
    {
        using R = SavedIncomingFile;
        return std::tuple {field("savedPath", &R::savedPath), field("fileName", &R::fileName)};
    }
    Json toJson() const { return recordToJson(*this); }
};

// One regular file found while expanding shared paths. relativePath is the base name of a file
// shared directly, or the folder's safe name joined with the path inside a shared folder.
// No JSON form.
struct ExternalShareSource {
    QString sourcePath;
    QString fileName;
    QString relativePath;
};

} // namespace paxlume
