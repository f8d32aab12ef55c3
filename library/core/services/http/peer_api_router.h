#pragma once

// The peer API's decisions about one request, without I/O: which route a head names, the
// protocol and token checks in their order, and the decoding of the body. The server applies
// them to its connections; the fuzz target drives them with arbitrary bytes.

#include "core/domain/json/json_codec.h"
#include "core/services/http/http_codec.h"

#include <QByteArrayView>
#include <QString>

#include <functional>
#include <optional>

namespace paxlume {

// In the order the routes are registered.
enum class PeerApiRoute {
    accountLinkApprove,
    pairRequest,
    pairAccept,
    pairReject,
    pairCancel,
    pairUnpair,
    identity,
    clipboardPush,
    fileOffer,
    fileStatus,
    fileDownload,
    pauseSync,
    health,
};

inline constexpr int kPeerApiRouteCount = 13;

struct PeerApiRouteSpec {
    QByteArrayView method;
    // The exact path, or with `takesLastSegment` the prefix before one more non-empty segment.
    QByteArrayView path;
    bool takesLastSegment;
    // Needs "x-paxlume-device-id" and "x-paxlume-token" that validateToken accepts.
    bool authenticated;
    bool readsBody;
};

const PeerApiRouteSpec &peerApiRouteSpec(PeerApiRoute route);

enum class HeadVerdict {
    accept, // go on: read the body (if the route reads one) and call the route
    notFound, // 404 "Route not found"
    protocolMismatch, // 426
    unauthorized, // 401
    bodyTooLarge, // the announced length is beyond the limit: the route's failure answer
};

struct HeadScreening {
    HeadVerdict verdict = HeadVerdict::notFound;
    std::optional<PeerApiRoute> route; // set unless notFound
    QString pathArgument; // the last segment of a parameterised route, decoded
    QString sender; // the device id that passed the token check
    QByteArray path; // the target without its query
};

using TokenCheck = std::function<bool(const QString &deviceId, const QString &token)>;

// The route first (any other method or path is not found), then the protocol header (exactly
// "2"), then the token on authenticated routes (validateToken is asked only when both headers
// are non-empty; it may throw, which the caller answers as a defect), then an announced body
// length beyond `maxBodyBytes`.
HeadScreening screenRequestHead(
    const http::RequestHead &head, const TokenCheck &validateToken, qint64 maxBodyBytes);

// `_decodeRequest` after the size check: strict UTF-8, then JSON; an empty body reads as {}.
// Bytes that are not UTF-8 or not JSON fail with SyncFormatException (the route's failure
// answer); JSON that is not an object throws JsonTypeError (a defect: the bare 500).
Json decodeRequestBody(const QByteArray &body);

} // namespace paxlume
