#pragma once

// Frames of the control channel: one compact JSON object per line, keys in the order written here.
//
//   request          {"type":"request","requestId":<uuid>,"action":<name>,"payload":{...}}
//   success answer   {"type":"response","requestId":<id>,"ok":true,"payload":{...}}
//   failure answer   {"type":"response","requestId":<id>,"ok":false,"error":<description>}
//
// Reading is lenient about missing keys: `type`, `requestId` and `action` read as "", `ok` as
// false, a missing or null `payload` as {}, a missing `error` as "Control request failed.".
// A key of the wrong JSON kind is a JsonTypeError: such a frame is never guessed at.

#include "core/domain/entities/sync_entities.h"
#include "core/domain/json/json_codec.h"

#include <QByteArray>
#include <QString>

#include <variant>

namespace paxlume {

struct ControlRequestFrame {
    QString requestId;
    QString action;
    Json payload; // always an object
};

struct ControlResponseFrame {
    QString requestId;
    bool ok = false;
    Json payload; // an object; {} on a failure answer
    QString error;
};

using ControlFrame = std::variant<ControlRequestFrame, ControlResponseFrame>;

// Parses one line. Throws JsonTypeError for text that is not JSON or a key of the wrong kind, and
// the protocol failures "Invalid control message." (not an object) and "Unsupported control
// message." (a `type` other than "request" and "response").
ControlFrame parseControlFrame(QByteArrayView line);

// The frame texts, each ending in one line feed. `payload` must be an object.
QByteArray encodeControlRequest(
    const QString &requestId, const QString &action, const Json &payload);
QByteArray encodeControlSuccess(const QString &requestId, const Json &payload);
QByteArray encodeControlFailure(const QString &requestId, const QString &error);

// Action payloads. Readers treat a missing key or null as its default and throw JsonTypeError
// (or JsonArgumentError for a phase that names no TransferPhase) for a value of the wrong kind.

// "hello": {"deviceId","token","identity"}.
struct ControlHello {
    QString deviceId;
    QString token;
    DeviceIdentity identity;
};
Json helloPayload(const ControlHello &hello);
ControlHello readHelloPayload(const Json &payload);

// "file_status": all five keys always written, absent values as null. A fractional byte count
// is cut to a whole number; a missing phase reads as "failed".
struct ControlFileStatus {
    QString transferId;
    TransferPhase phase = TransferPhase::failed;
    std::optional<QString> message;
    std::optional<qint64> bytesTransferred;
    std::optional<qint64> totalBytes;
};
Json fileStatusPayload(const ControlFileStatus &status);
ControlFileStatus readFileStatusPayload(const Json &payload);

} // namespace paxlume
