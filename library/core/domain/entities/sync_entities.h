#pragma once

// The records that devices exchange and that the stores keep: identities, peers, pairing
// sessions, clipboard events, history, pending unpairs and the account-link ticket.
// Records are plain values; a copy never shares state with its original.

#include "core/domain/clock.h"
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
        return std::tuple{field("deviceId", &R::deviceId), field("displayName", &R::displayName),
                          field("platform", &R::platform),
                          field("certFingerprint", &R::certFingerprint),
                          field("accountFingerprint", &R::accountFingerprint)};
    }
    Json toJson() const { return recordToJson(*this); }
    static DeviceIdentity fromJson(const Json &json) { return recordFromJson<DeviceIdentity>(json); }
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
        return std::tuple{field("identity", &R::identity), field("host", &R::host),
                          field("port", &R::port),         field("token", &R::token),
                          field("pairedAtMs", &R::pairedAtMs),
                          field("updatedAtMs", &R::updatedAtMs),
                          field("customName", &R::customName)};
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
        return std::tuple{field("sessionId", &R::sessionId), field("code", &R::code),
                          field("createdAtMs", &R::createdAtMs),
                          field("expiresAtMs", &R::expiresAtMs), field("peer", &R::peer)};
    }
    Json toJson() const { return recordToJson(*this); }
    static PairingSession fromJson(const Json &json) { return recordFromJson<PairingSession>(json); }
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
        return std::tuple{field("eventId", &R::eventId),
                          field("sourceDeviceId", &R::sourceDeviceId),
                          field("createdAtMs", &R::createdAtMs),
                          field("text", &R::text),
                          field("textHash", &R::textHash),
                          field("isSensitive", &R::isSensitive),
                          field("isManual", &R::isManual)};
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
    static constexpr const char *typeName = "ClipboardDirection";
    static constexpr std::array<std::string_view, 2> values{"local", "remote"};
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
        return std::tuple{field("eventId", &R::eventId),
                          field("text", &R::text),
                          field("sourceDeviceId", &R::sourceDeviceId),
                          field("sourceLabel", &R::sourceLabel),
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
    static PendingRemoteUnpair fromPeer(const PairedPeer &peer,
                                        const Clock &clock = Clock::system());

    static auto jsonFields()
    {
        using R = PendingRemoteUnpair;
        return std::tuple{field("deviceId", &R::deviceId),
                          field("host", &R::host),
                          field("port", &R::port),
                          field("certFingerprint", &R::certFingerprint),
                          field("token", &R::token),
                          field("createdAtMs", &R::createdAtMs),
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
    static constexpr qint64 lifetimeMs = 90'000;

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
        return std::tuple{field("sessionId", &R::sessionId),
                          field("secret", &R::secret),
                          field("host", &R::host),
                          field("port", &R::port),
                          field("deviceId", &R::deviceId),
                          field("displayName", &R::displayName),
                          field("platform", &R::platform),
                          field("certFingerprint", &R::certFingerprint),
                          field("createdAtMs", &R::createdAtMs),
                          field("expiresAtMs", &R::expiresAtMs)};
    }
};

} // namespace paxlume
