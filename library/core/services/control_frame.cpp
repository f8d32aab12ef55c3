/*
 * Translates between control frames and their one-line JSON text. Parsing picks the frame type
 * from "type" and fills in defaults for absent keys, so callers receive a complete struct or an
 * exception. The three encoders build an object and pass through withLineFeed, which ends the
 * frame for the reader on the other side.
 */
#include "core/services/control_frame.h"

#include "core/services/control_failure.h"

namespace paxlume {

namespace {

Json readPayload(const Json &object)
{
    const auto it = object.find("payload");
    // Absent and null both give {}, so handlers can look up keys without first checking for an
    // object; an array or a string is still rejected.
    if (it == object.end() || it->is_null())
        return Json::object();
    if (!it->is_object())
        throw JsonTypeError("Field 'payload' must be an object");
    return *it;
}

QByteArray withLineFeed(const Json &frame)
{
    // Compact text matters here: a line break inside the JSON would split one frame into two
    // lines. Line feeds within string values are escaped, so the appended one is the only one.
    QByteArray text = jsonToCompactText(frame);
    text.append('\n');
    return text;
}

} // namespace

ControlFrame parseControlFrame(QByteArrayView line)
{
    Json object = parseJsonText(line);
    if (!object.is_object())
        throw ProtocolFailure(QStringLiteral("Invalid control message."));

    const QString type = readJsonField<QString>(object, "type");
    if (type == QLatin1String("response")) {
        ControlResponseFrame frame;
        frame.requestId = readJsonField<QString>(object, "requestId");
        frame.ok = readJsonField<bool>(object, "ok", false);
        // Only the half that matches "ok" is read: an "error" beside ok=true is ignored, and so is
        // a "payload" beside ok=false, even one of the wrong kind.
        if (frame.ok) {
            frame.payload = readPayload(object);
        } else {
            frame.payload = Json::object();
            frame.error = readJsonField<QString>(object, "error",
                                                 QStringLiteral("Control request failed."));
        }
        return frame;
    }
    if (type == QLatin1String("request")) {
        ControlRequestFrame frame;
        frame.requestId = readJsonField<QString>(object, "requestId");
        frame.action = readJsonField<QString>(object, "action");
        frame.payload = readPayload(object);
        return frame;
    }
    throw ProtocolFailure(QStringLiteral("Unsupported control message."));
}

QByteArray encodeControlRequest(const QString &requestId, const QString &action,
                                const Json &payload)
{
    // Keys are assigned in the order the wire format lists them; keep that order when adding one.
    Json frame = Json::object();
    frame["type"] = "request";
    frame["requestId"] = toStdString(requestId);
    frame["action"] = toStdString(action);
    frame["payload"] = payload;
    return withLineFeed(frame);
}

QByteArray encodeControlSuccess(const QString &requestId, const Json &payload)
{
    Json frame = Json::object();
    frame["type"] = "response";
    frame["requestId"] = toStdString(requestId);
    frame["ok"] = true;
    frame["payload"] = payload;
    return withLineFeed(frame);
}

QByteArray encodeControlFailure(const QString &requestId, const QString &error)
{
    Json frame = Json::object();
    frame["type"] = "response";
    frame["requestId"] = toStdString(requestId);
    frame["ok"] = false;
    frame["error"] = toStdString(error);
    return withLineFeed(frame);
}

} // namespace paxlume
