/*
 * Decides what a peer API request head asks for and whether it may go on, and decodes the body as
 * a separate step. screenRequestHead() cuts the query off the target, looks the route up in a
 * constant table and returns at the first check that fails; the flags in the route's row decide
 * which checks apply. No state is kept between calls.
 */
#include "core/services/http/peer_api_router.h"

#include "contract/peer_protocol.h"
#include "core/services/sync_exceptions.h"

#include <array>

namespace paxlume {

using namespace peer_protocol;

namespace {

// A row's index is the numeric value of its PeerApiRoute, so table and enum must change together:
// fileDownload is 10 and has to stay the eleventh row. The three flags are takesLastSegment,
// authenticated and readsBody, in that order.
const std::array<PeerApiRouteSpec, kPeerApiRouteCount> kRouteSpecs {{
    {"POST", kAccountLinkApprovePath, false, false, true},
    {"POST", kPairRequestPath, false, false, true},
    {"POST", kPairAcceptPath, false, false, true},
    {"POST", kPairRejectPath, false, false, true},
    {"POST", kPairCancelPath, false, false, true},
    {"POST", kPairUnpairPath, false, true, true},
    {"GET", kIdentityPath, false, false, false},
    {"POST", kClipboardPushPath, false, true, true},
    {"POST", kFileOfferPath, false, true, true},
    {"POST", kFileStatusPath, false, true, true},
    {"GET", kFileDownloadPathPrefix, true, true, false},
    {"POST", kSyncPausePath, false, true, true},
    {"GET", kHealthPath, false, true, false},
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
        // What follows the prefix must be exactly one segment: "t1" is taken, while an empty rest
        // and "t1/x" are passed over and end as not found.
        if (segment.isEmpty() || segment.contains('/'))
            continue;
        *argument = QString::fromUtf8(QByteArray::fromPercentEncoding(segment.toByteArray()));
        return PeerApiRoute(index);
    }
    return std::nullopt;
}

// An absent field reads as an empty string, so the token check treats a missing header and an
// empty one alike.
QString fieldText(const http::RequestHead &head, QByteArrayView name)
{
    return QString::fromUtf8(http::findField(head.fields, name).value_or(QByteArray()));
}

} // namespace

const PeerApiRouteSpec &peerApiRouteSpec(PeerApiRoute route)
{
    // The index is not range-checked; `route` has to be one of the enumerators.
    return kRouteSpecs[std::size_t(route)];
}

HeadScreening screenRequestHead(
    const http::RequestHead &head, const TokenCheck &validateToken, qint64 maxBodyBytes)
{
    HeadScreening screening;
    // "/file/download/t1?x=1" has its '?' at index 17, so the path becomes "/file/download/t1".
    // Without this cut, a query would defeat the exact comparison in matchRoute().
    const qsizetype query = head.target.indexOf('?');
    screening.path = query >= 0 ? head.target.left(query) : head.target;
    screening.route = matchRoute(head.method, screening.path, &screening.pathArgument);
    if (!screening.route) {
        screening.verdict = HeadVerdict::notFound;
        return screening;
    }
    // An absent header gives nullopt, which is unequal to any value, so it counts as a mismatch
    // too.
    if (http::findField(head.fields, kProtocolHeader) != QByteArrayView(kProtocolVersion)) {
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
        // Set only once the token has passed; on routes without authentication the sender stays
        // empty, even if the request carries a device id.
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
    // Comes before the parser so that bad encoding gets its own message, whatever the parser would
    // make of it.
    if (!QByteArrayView(body).isValidUtf8())
        throw SyncFormatException(QStringLiteral("Request body is not valid UTF-8."));
    if (body.isEmpty())
        return Json::object();
    Json value;
    try {
        // Only JsonFormatError is turned into the route's failure answer; other exceptions pass
        // through unchanged.
        value = parseJsonText(body);
    } catch (const JsonFormatError &) {
        throw SyncFormatException(QStringLiteral("Request body is not valid JSON."));
    }
    if (!value.is_object())
        throw JsonTypeError("Expected a JSON object");
    return value;
}

} // namespace paxlume
