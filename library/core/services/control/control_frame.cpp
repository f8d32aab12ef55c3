/*
 * Translates between one line of the control channel and typed frames or action payloads. Incoming
 * text is parsed as JSON, then its "type" selects the response or the request branch. Outgoing
 * frames are assembled key by key and pass through withLineFeed. The payload readers and writers
 * deal with the inner object only, so the result of helloPayload still has to go through
 * encodeControlRequest to become a frame. Nothing is remembered between calls.
 */
#include "core/services/control/control_frame.h"

#include "core/services/control/control_failure.h"
#include "core/services/sync_exceptions.h"

namespace paxlume {

namespace {

// Gives callers an object whenever it returns, so that key lookups on the result need no kind
// check; an array or a string under "payload" throws.
Json readPayload(const Json &object)
{
    const auto it = object.find("payload");
    if (it == object.end() || it->is_null())
        return Json::object();
    if (!it->is_object())
        throw JsonTypeError("Field 'payload' must be an object");
    return *it;
}

QByteArray withLineFeed(const Json &frame)
{
    // Compact JSON escapes line breaks inside strings, so the byte added here is the only one in
    // the frame and a multi-line message still travels as one line.
    QByteArray text = jsonToCompactText(frame);
    text.append('\n');
    return text;
}

std::optional<qint64> readWholeNumber(const Json &object, std::string_view key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (it->is_number_float())
        return truncateToWhole(it->get<double>());
    return readJsonValue<qint64>(*it, key);
}

} // namespace

ControlFrame parseControlFrame(QByteArrayView line)
{
    Json object = parseJsonText(line);
    if (!object.is_object())
        throw HttpException(QStringLiteral("Invalid control message."));

    const QString type = readJsonField<QString>(object, "type");
    if (type == QLatin1String("response")) {
        ControlResponseFrame frame;
        frame.requestId = readJsonField<QString>(object, "requestId");
        // An answer without "ok" is taken as a failure: its payload is not read, and the default
        // error text applies unless "error" is present.
        frame.ok = readJsonField<bool>(object, "ok", false);
        if (frame.ok) {
            frame.payload = readPayload(object);
        } else {
            frame.payload = Json::object();
            frame.error = readJsonField<QString>(
                object, "error", QStringLiteral("Control request failed."));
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
    throw HttpException(QStringLiteral("Unsupported control message."));
}

QByteArray encodeControlRequest(
    const QString &requestId, const QString &action, const Json &payload)
{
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

Json helloPayload(const ControlHello &hello)
{
    Json payload = Json::object();
    payload["deviceId"] = toStdString(hello.deviceId);
    payload["token"] = toStdString(hello.token);
    payload["identity"] = hello.identity.toJson();
    return payload;
}

ControlHello readHelloPayload(const Json &payload)
{
    // Without "identity" a default DeviceIdentity is returned, so a hello that parsed does not
    // prove that the peer named itself.
    return ControlHello {readJsonField<QString>(payload, "deviceId"),
        readJsonField<QString>(payload, "token"),
        readJsonField<DeviceIdentity>(payload, "identity", DeviceIdentity {})};
}

Json fileStatusPayload(const ControlFileStatus &status)
{
    Json payload = Json::object();
    payload["transferId"] = toStdString(status.transferId);
    payload["phase"] = writeJsonValue(status.phase);
    payload["message"] = writeJsonValue(status.message);
    payload["bytesTransferred"] = writeJsonValue(status.bytesTransferred);
    payload["totalBytes"] = writeJsonValue(status.totalBytes);
    return payload;
}

ControlFileStatus readFileStatusPayload(const Json &payload)
{
    ControlFileStatus status;
    status.transferId = readJsonField<QString>(payload, "transferId");
    status.phase = readJsonField<TransferPhase>(payload, "phase", TransferPhase::failed);
    status.message = readJsonField<std::optional<QString>>(payload, "message");
    status.bytesTransferred = readWholeNumber(payload, "bytesTransferred");
    status.totalBytes = readWholeNumber(payload, "totalBytes");
    return status;
}

} // namespace paxlume
