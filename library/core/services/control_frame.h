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
QByteArray encodeControlRequest(const QString &requestId, const QString &action,
                                const Json &payload);
QByteArray encodeControlSuccess(const QString &requestId, const Json &payload);
QByteArray encodeControlFailure(const QString &requestId, const QString &error);

} // namespace paxlume
