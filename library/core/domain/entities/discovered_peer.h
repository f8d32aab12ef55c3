#pragma once

#include "core/domain/json/json_codec.h"

#include <QString>

#include <optional>

namespace paxlume {

// A device seen through DNS-SD and verified. It has no JSON form and is never stored.
struct DiscoveredPeer {
    QString deviceId;
    QString displayName;
    QString host;
    qint64 port = 0;
    QString certFingerprint;
    QString platform;
    std::optional<QString> accountFingerprint;
    qint64 lastSeenAtMs = 0;

    struct Changes {
        Clearable<QString> accountFingerprint;
        Keep<QString> certFingerprint;
        Keep<QString> displayName;
        Keep<QString> host;
        Keep<qint64> lastSeenAtMs;
        Keep<QString> platform;
    };
    // deviceId and port never change.
    DiscoveredPeer copyWith(const Changes &changes) const
    {
        DiscoveredPeer copy = *this;
        copy.accountFingerprint = changes.accountFingerprint.applyTo(accountFingerprint);
        copy.certFingerprint = keepOr(changes.certFingerprint, certFingerprint);
        copy.displayName = keepOr(changes.displayName, displayName);
        copy.host = keepOr(changes.host, host);
        copy.lastSeenAtMs = keepOr(changes.lastSeenAtMs, lastSeenAtMs);
        copy.platform = keepOr(changes.platform, platform);
        return copy;
    }
};

} // namespace paxlume
