#pragma once

// The names of the peer protocol, spelled once: the headers, the protocol version, the routes
// of the peer HTTPS API and of the direct-transfer server, and the control channel's actions.
// The server, its router, the client, the download and the control channel all use these; a
// change here changes the wire.
//
// Plain character arrays, so that each use site takes the form it needs (QByteArray,
// QByteArrayView, or QString through QLatin1String) without a conversion at run time.

namespace paxlume::peer_protocol {

// -- Headers ----------------------------------------------------------------------------------

// Every request of the peer API carries this header with kProtocolVersion, and every JSON
// answer too; a request without it exactly is refused with 426 naming kProtocolVersionNumber.
inline constexpr char kProtocolHeader[] = "x-paxlume-protocol";
inline constexpr char kProtocolVersion[] = "2";
inline constexpr int kProtocolVersionNumber = 2;

// The requester on authenticated routes (and on the direct-transfer routes).
inline constexpr char kDeviceIdHeader[] = "x-paxlume-device-id";
// The pair token on authenticated routes.
inline constexpr char kTokenHeader[] = "x-paxlume-token";
// The offer's direct-download token on the direct-transfer routes.
inline constexpr char kTransferTokenHeader[] = "x-paxlume-transfer-token";

// The download answer's description of the file: the name URI-encoded, the size in decimal,
// the SHA-256 in lower-case hexadecimal (possibly empty).
inline constexpr char kFileNameHeader[] = "x-paxlume-file-name";
inline constexpr char kFileSizeHeader[] = "x-paxlume-file-size";
inline constexpr char kFileSha256Header[] = "x-paxlume-file-sha256";

// -- Routes of the peer API -------------------------------------------------------------------

inline constexpr char kAccountLinkApprovePath[] = "/account/link/approve";
inline constexpr char kPairRequestPath[] = "/pair/request";
inline constexpr char kPairAcceptPath[] = "/pair/accept";
inline constexpr char kPairRejectPath[] = "/pair/reject";
inline constexpr char kPairCancelPath[] = "/pair/cancel";
inline constexpr char kPairUnpairPath[] = "/pair/unpair";
inline constexpr char kIdentityPath[] = "/identity";
inline constexpr char kClipboardPushPath[] = "/clipboard/push";
inline constexpr char kFileOfferPath[] = "/file/offer";
inline constexpr char kFileStatusPath[] = "/file/status";
// Followed by the transfer id as one percent-encoded path segment.
inline constexpr char kFileDownloadPathPrefix[] = "/file/download/";
inline constexpr char kSyncPausePath[] = "/sync/pause";
inline constexpr char kHealthPath[] = "/health";

// The sender's direct-transfer server: followed by the transfer id as one percent-encoded
// path segment.
inline constexpr char kNativeTransferPathPrefix[] = "/native-transfer/";

// -- Control channel actions ------------------------------------------------------------------

inline constexpr char kHelloAction[] = "hello";
inline constexpr char kPingAction[] = "ping";
inline constexpr char kClipboardPushAction[] = "clipboard_push";
inline constexpr char kFileOfferAction[] = "file_offer";
inline constexpr char kFileStatusAction[] = "file_status";
inline constexpr char kPauseSyncAction[] = "pause_sync";
inline constexpr char kUnpairAction[] = "unpair";

} // namespace paxlume::peer_protocol
