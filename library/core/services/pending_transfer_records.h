/*
 * Defines the phases of a transfer together with their text names, and the offer record that
 * describes one file to a receiver, with its conversion to and from JSON.
 */
#pragma once

// Temporary: the transfer records that the peer API passes through, until the full records
// (with content kinds) are in sync_entities.h. Only the members the peer API touches.

#include "core/domain/json/json_codec.h"

#include <QString>

#include <array>
#include <optional>
#include <string_view>
#include <tuple>

namespace paxlume {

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
    static constexpr const char *typeName = "TransferPhase";
    // The names stand in the order of the enumerators: TransferPhase::sending has the value 4 and
    // "sending" is at index 4. A new phase needs its name at the same position and the array size
    // raised to match.
    static constexpr std::array<std::string_view, 11> values{
        "waitingForTarget", "offered", "waitingForAccept", "preparing", "sending", "downloading",
        "verifying",        "saving",  "saved",            "rejected",  "failed"};
};

struct FileTransferOffer {
    QString transferId;
    QString sourceDeviceId;
    QString sourceLabel;
    QString fileName;
    qint64 fileSizeBytes = 0;
    QString checksumSha256;
    qint64 createdAtMs = 0;

    static auto jsonFields()
    {
        using R = FileTransferOffer;
        // The key texts are written separately from the member names, so renaming a member leaves
        // its key as it was.
        return std::tuple{field("transferId", &R::transferId),
                          field("sourceDeviceId", &R::sourceDeviceId),
                          field("sourceLabel", &R::sourceLabel),
                          field("fileName", &R::fileName),
                          field("fileSizeBytes", &R::fileSizeBytes),
                          field("checksumSha256", &R::checksumSha256),
                          field("createdAtMs", &R::createdAtMs)};
    }
    Json toJson() const { return recordToJson(*this); }
    static FileTransferOffer fromJson(const Json &json)
    {
        return recordFromJson<FileTransferOffer>(json);
    }
};

} // namespace paxlume
