/*
 * Makes changed copies of the sync records and derives from them what goes elsewhere: unpair
 * notices, link-ticket JSON and transfer offers. Each copyWith starts from a full copy, so a field
 * it does not assign survives and the original stays untouched. Keep entries pass through keepOr,
 * while Clearable ones use applyTo because an optional field can also be set back to null. The two
 * copies that carry a content kind also infer it again.
 */
#include "core/domain/entities/sync_entities.h"

#include <algorithm>

namespace paxlume {

DeviceIdentity DeviceIdentity::copyWith(const Changes &changes) const
{
    DeviceIdentity copy = *this;
    copy.displayName = keepOr(changes.displayName, displayName);
    copy.platform = keepOr(changes.platform, platform);
    copy.certFingerprint = keepOr(changes.certFingerprint, certFingerprint);
    copy.accountFingerprint = changes.accountFingerprint.applyTo(accountFingerprint);
    return copy;
}

// No clock is read here, so updatedAtMs moves only when the caller passes it.
PairedPeer PairedPeer::copyWith(const Changes &changes) const
{
    PairedPeer copy = *this;
    copy.identity = keepOr(changes.identity, identity);
    copy.host = keepOr(changes.host, host);
    copy.port = keepOr(changes.port, port);
    copy.token = keepOr(changes.token, token);
    copy.updatedAtMs = keepOr(changes.updatedAtMs, updatedAtMs);
    return copy;
}

PairingSession PairingSession::copyWith(const Changes &changes) const
{
    PairingSession copy = *this;
    copy.peer = keepOr(changes.peer, peer);
    // The two times change independently: a new createdAtMs alone does not prolong the session,
    // since isExpired looks at expiresAtMs only.
    copy.createdAtMs = keepOr(changes.createdAtMs, createdAtMs);
    copy.expiresAtMs = keepOr(changes.expiresAtMs, expiresAtMs);
    return copy;
}

PendingRemoteUnpair PendingRemoteUnpair::fromPeer(const PairedPeer &peer, const Clock &clock)
{
    // Read once, so that createdAtMs and updatedAtMs of a new notice are equal.
    const qint64 now = clock.nowMs();
    return PendingRemoteUnpair {.deviceId = peer.identity.deviceId,
        .host = peer.host,
        .port = peer.port,
        .certFingerprint = peer.identity.certFingerprint,
        .token = peer.token,
        .createdAtMs = now,
        .updatedAtMs = now};
}

Json AccountLinkTicket::toJson() const
{
    Json object = Json::object();
    object["kind"] = "account_link";
    object["version"] = 1;
    // Held in a named variable because the loop's iterators point into it. No ticket field is
    // called kind or version, so the merge cannot overwrite the two header entries.
    const Json fields = recordToJson(*this);
    for (auto it = fields.begin(); it != fields.end(); ++it)
        object[it.key()] = it.value();
    return object;
}

// The text includes the ticket's secret and certificate fingerprint, so treat it as confidential
// wherever it goes besides the QR code.
QByteArray AccountLinkTicket::qrPayload() const
{
    return jsonToCompactText(toJson());
}

StagedLocalShare StagedLocalShare::copyWith(
    QString checksumSha256, qint64 fileSizeBytes, QString stagedPath) const
{
    StagedLocalShare copy = *this;
    // The parameters hide the members of the same name, so the right-hand sides here are the new
    // values.
    copy.checksumSha256 = std::move(checksumSha256);
    copy.fileSizeBytes = fileSizeBytes;
    copy.stagedPath = std::move(stagedPath);
    copy.contentKind = inferTransferContentKind(contentKind, fileName, mimeType);
    return copy;
}

FileTransferRecord FileTransferRecord::copyWith(const Changes &changes) const
{
    FileTransferRecord copy = *this;
    copy.transferId = keepOr(changes.transferId, transferId);
    copy.fileName = keepOr(changes.fileName, fileName);
    copy.fileSizeBytes = keepOr(changes.fileSizeBytes, fileSizeBytes);
    copy.checksumSha256 = keepOr(changes.checksumSha256, checksumSha256);
    copy.phase = keepOr(changes.phase, phase);
    copy.updatedAtMs = keepOr(changes.updatedAtMs, updatedAtMs);
    copy.stagedPath = changes.stagedPath.applyTo(stagedPath);
    copy.savedPath = changes.savedPath.applyTo(savedPath);
    copy.failureMessage = changes.failureMessage.applyTo(failureMessage);
    copy.mimeType = changes.mimeType.applyTo(mimeType);
    copy.relativePath = changes.relativePath.applyTo(relativePath);
    copy.bytesTransferred = keepOr(changes.bytesTransferred, bytesTransferred);
    copy.progressStartedAtMs = changes.progressStartedAtMs.applyTo(progressStartedAtMs);
    copy.lastProgressAtMs = changes.lastProgressAtMs.applyTo(lastProgressAtMs);
    copy.smoothedBytesPerSec = changes.smoothedBytesPerSec.applyTo(smoothedBytesPerSec);
    copy.etaMs = changes.etaMs.applyTo(etaMs);
    copy.prepareStartedAtMs = changes.prepareStartedAtMs.applyTo(prepareStartedAtMs);
    copy.verifyStartedAtMs = changes.verifyStartedAtMs.applyTo(verifyStartedAtMs);
    copy.saveStartedAtMs = changes.saveStartedAtMs.applyTo(saveStartedAtMs);
    // Must follow the fileName and mimeType assignments, because the inference reads them from the
    // copy. An explicit kind wins even if the new name suggests another.
    copy.contentKind = changes.contentKind
        ? *changes.contentKind
        : inferTransferContentKind(contentKind, copy.fileName, copy.mimeType);
    return copy;
}

std::optional<double> FileTransferRecord::progressFraction() const
{
    // Direction and phase must match: an outgoing record in downloading, or either direction in
    // verifying, reports no fraction.
    const bool bytesMoving
        = (direction == TransferDirection::incoming && phase == TransferPhase::downloading)
        || (direction == TransferDirection::outgoing && phase == TransferPhase::sending);
    if (!bytesMoving || fileSizeBytes <= 0)
        return std::nullopt;
    // The casts prevent integer division: 50 of 200 bytes gives 0.25, not 0. The clamp turns 250
    // of 200 into 1.0.
    return std::clamp(double(bytesTransferred) / double(fileSizeBytes), 0.0, 1.0);
}

// Local paths, phase and target stay behind, and createdAtMs is the record's own, not the time of
// the call. The initializers must keep the declaration order of FileTransferOffer.
FileTransferOffer FileTransferRecord::toOffer() const
{
    return FileTransferOffer {.transferId = transferId,
        .sourceDeviceId = sourceDeviceId,
        .sourceLabel = sourceLabel,
        .fileName = fileName,
        .fileSizeBytes = fileSizeBytes,
        .checksumSha256 = checksumSha256,
        .createdAtMs = createdAtMs,
        .contentKind = contentKind,
        .mimeType = mimeType,
        .batchId = batchId,
        .relativePath = relativePath,
        .directDownloadPort = directDownloadPort,
        .directDownloadToken = directDownloadToken,
        .directDownloadSecure = directDownloadSecure};
}

} // namespace paxlume
