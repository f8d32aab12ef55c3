#include "core/domain/entities/sync_entities.h"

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
    copy.createdAtMs = keepOr(changes.createdAtMs, createdAtMs);
    copy.expiresAtMs = keepOr(changes.expiresAtMs, expiresAtMs);
    return copy;
}

PendingRemoteUnpair PendingRemoteUnpair::fromPeer(const PairedPeer &peer, const Clock &clock)
{
    const qint64 now = clock.nowMs();
    return PendingRemoteUnpair{.deviceId = peer.identity.deviceId,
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
    const Json fields = recordToJson(*this);
    for (auto it = fields.begin(); it != fields.end(); ++it)
        object[it.key()] = it.value();
    return object;
}

QByteArray AccountLinkTicket::qrPayload() const { return jsonToCompactText(toJson()); }

} // namespace paxlume
