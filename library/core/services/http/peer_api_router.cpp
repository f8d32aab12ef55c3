#include "core/services/http/peer_api_router.h"

#include "core/services/sync_exceptions.h"

#include <array>

namespace paxlume {

namespace {

constexpr QByteArrayView kProtocolHeader("x-paxlume-protocol");
constexpr QByteArrayView kDeviceIdHeader("x-paxlume-device-id");
constexpr QByteArrayView kTokenHeader("x-paxlume-token");
constexpr QByteArrayView kProtocolVersion("2");

const std::array<PeerApiRouteSpec, kPeerApiRouteCount> kRouteSpecs {{
    {"POST", "/account/link/approve", false, false, true},
    {"POST", "/pair/request", false, false, true},
    {"POST", "/pair/accept", false, false, true},
    {"POST", "/pair/reject", false, false, true},
    {"POST", "/pair/cancel", false, false, true},
    {"POST", "/pair/unpair", false, true, true},
    {"GET", "/identity", false, false, false},
    {"POST", "/clipboard/push", false, true, true},
    {"POST", "/file/offer", false, true, true},
    {"POST", "/file/status", false, true, true},
    {"GET", "/file/download/", true, true, false},
    {"POST", "/sync/pause", false, true, true},
    {"GET", "/health", false, true, false},
}};

std::optional<PeerApiRoute> matchRoute(
    QByteArrayView method, QByteArrayView path, QString *argument)
{
    for (int index = 0; index < kPeerApiRouteCount; ++index) {
        const PeerApiRouteSpec &spec = kRouteSpecs[std::size_t(index)];
        if (spec.method != method)
            continue;
        if (!spec.takesLastSegment) {
            if (path == spec.path)
                return PeerApiRoute(index);
            continue;
        }
        if (!path.startsWith(spec.path))
            continue;
        const QByteArrayView segment = path.sliced(spec.path.size());
        if (segment.isEmpty() || segment.contains('/'))
            continue;
        *argument = QString::fromUtf8(QByteArray::fromPercentEncoding(segment.toByteArray()));
        return PeerApiRoute(index);
    }
    return std::nullopt;
}

QString fieldText(const http::RequestHead &head, QByteArrayView name)
{
    return QString::fromUtf8(http::findField(head.fields, name).value_or(QByteArray()));
}

} // namespace

const PeerApiRouteSpec &peerApiRouteSpec(PeerApiRoute route)
{
    return kRouteSpecs[std::size_t(route)];
}

HeadScreening screenRequestHead(
    const http::RequestHead &head, const TokenCheck &validateToken, qint64 maxBodyBytes)
{
    HeadScreening screening;
    const qsizetype query = head.target.indexOf('?');
    screening.path = query >= 0 ? head.target.left(query) : head.target;
    screening.route = matchRoute(head.method, screening.path, &screening.pathArgument);
    if (!screening.route) {
        screening.verdict = HeadVerdict::notFound;
        return screening;
    }
    if (http::findField(head.fields, kProtocolHeader) != kProtocolVersion) {
        screening.verdict = HeadVerdict::protocolMismatch;
        return screening;
    }
    const PeerApiRouteSpec &spec = peerApiRouteSpec(*screening.route);
    if (spec.authenticated) {
        const QString deviceId = fieldText(head, kDeviceIdHeader);
        const QString token = fieldText(head, kTokenHeader);
        if (deviceId.isEmpty() || token.isEmpty() || !validateToken(deviceId, token)) {
            screening.verdict = HeadVerdict::unauthorized;
            return screening;
        }
        screening.sender = deviceId;
    }
    if (spec.readsBody && head.contentLength && qint64(*head.contentLength) > maxBodyBytes) {
        screening.verdict = HeadVerdict::bodyTooLarge;
        return screening;
    }
    screening.verdict = HeadVerdict::accept;
    return screening;
}

Json decodeRequestBody(const QByteArray &body)
{
    if (!QByteArrayView(body).isValidUtf8())
        throw SyncFormatException(QStringLiteral("Request body is not valid UTF-8."));
    if (body.isEmpty())
        return Json::object();
    Json value;
    try {
        value = parseJsonText(body);
    } catch (const JsonFormatError &) {
        throw SyncFormatException(QStringLiteral("Request body is not valid JSON."));
    }
    if (!value.is_object())
        throw JsonTypeError("Expected a JSON object");
    return value;
}

} // namespace paxlume
