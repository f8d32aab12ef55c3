/*
 * Works out what the pairing page shows for discovered peers and for open sessions. The label and
 * button functions choose texts and enabled flags from the PairingState, and the row functions add
 * names, details and codes and pack it all into maps. Nothing is kept between calls, so rows have
 * to be built again when the state changes, its nowMs included, or the countdowns stand still.
 */
#include "features/pairing/presentation/pairing_labels.h"

#include "features/pairing/presentation/pairing_formatters.h"
#include "features/pairing/presentation/pairing_texts.h"

#include "core/services/platform_profile.h"

namespace paxlume {

namespace {

QString pairingText(const char *value)
{
    return QString::fromUtf8(value);
}

QString peerActionName(PairingPeerAction action)
{
    switch (action) {
    case PairingPeerAction::incomingRequest:
        return QStringLiteral("incoming");
    case PairingPeerAction::outgoingRequest:
        return QStringLiteral("outgoing");
    case PairingPeerAction::pair:
        return QStringLiteral("pair");
    }
    // Reached only for a value outside the enum, which is then treated like a peer without a
    // request.
    return QStringLiteral("pair");
}

} // namespace

PairingPeerRowLabel pairingPeerRowLabel(const PairingState &state, const DiscoveredPeer &peer)
{
    using namespace pairing_texts;
    const bool processing = state.isProcessing(peer.deviceId);
    // Checked first, so a peer with both an incoming and an outgoing session is shown as incoming.
    if (state.incomingFor(peer.deviceId))
        return {PairingPeerAction::incomingRequest, pairingText(kIncomingRequest), true};
    // Processing changes only the text here; the row stays enabled.
    if (state.outgoingFor(peer.deviceId)) {
        return {PairingPeerAction::outgoingRequest,
            pairingText(processing ? kConnecting : kAwaitingApproval), true};
    }
    // The one case where processing disables the row, so that the same request is not sent again
    // while it is under way.
    return {PairingPeerAction::pair, pairingText(processing ? kSendingRequest : kPairDevice),
        !processing};
}

PairingSessionButtons pairingIncomingButtons(
    const PairingState &state, const PairingSession &session)
{
    using namespace pairing_texts;
    const bool processing = state.isProcessing(session.peer.deviceId);
    const bool expired = state.isExpired(session);
    // Expiry wins over processing: a session that runs out while it is being approved reads
    // kExpired, not kApproving. Either of the two disables the buttons.
    const char *label = expired ? kExpired : processing ? kApproving : kApprove;
    return {!processing && !expired, pairingText(label)};
}

PairingSessionButtons pairingOutgoingButton(
    const PairingState &state, const PairingSession &session)
{
    using namespace pairing_texts;
    const bool processing = state.isProcessing(session.peer.deviceId);
    const bool expired = state.isExpired(session);
    // The same order as for incoming sessions, so an expired session can no longer be cancelled
    // from its button.
    const char *label = expired ? kExpired : processing ? kCancelling : kCancel;
    return {!processing && !expired, pairingText(label)};
}

QString pairingNearbyEmptyText(const PairingState &state)
{
    using namespace pairing_texts;
    // An empty text means that there are peers to list.
    if (!state.visiblePeers.isEmpty())
        return {};
    // Counts the trusted devices among the discovered ones: stale devices that were never
    // paired are neither trusted nor nearby.
    const int trusted = state.trustedNearbyCount;
    if (trusted < 1)
        return pairingText(kNoNearbyDevices);
    // The text for one device is used as it is, while the other takes the number: 3 trusted
    // devices put "3" in place of its %1.
    const QString count = trusted == 1 ? pairingText(kOneTrustedDeviceIs)
                                       : pairingText(kTrustedDevicesAre).arg(trusted);
    // The parts are joined without a space between them, so any space has to be in the texts
    // themselves.
    return pairingText(kNoNewNearbyDevices) + count + pairingText(kAlreadyNearby);
}

QString pairingEndpointText(const QString &platform, const QString &host, qint64 port)
{
    // One arg() call for all three, so a "%2" within the platform or host stays as it is. That
    // form takes only strings, hence the conversion of the port.
    return pairingText(pairing_texts::kPeerDetails).arg(platform, host, QString::number(port));
}

QVariantMap pairingPeerRow(const PairingState &state, const DiscoveredPeer &peer)
{
    // The row is keyed by device, not by session, so it keeps its key while its action changes
    // from "pair" to "outgoing".
    const PairingPeerRowLabel label = pairingPeerRowLabel(state, peer);
    return {
        {QStringLiteral("key"), peer.deviceId},
        {QStringLiteral("displayName"), peer.displayName},
        {QStringLiteral("details"), pairingEndpointText(peer.platform, peer.host, peer.port)},
        {QStringLiteral("isDesktop"), PlatformProfile::isDesktopPlatformLabel(peer.platform)},
        {QStringLiteral("action"), peerActionName(label.action)},
        {QStringLiteral("actionText"), label.text},
        {QStringLiteral("actionEnabled"), label.enabled},
    };
}

QVariantMap pairingIncomingRow(const PairingState &state, const PairingSession &session)
{
    using namespace pairing_texts;
    const PairingSessionButtons buttons = pairingIncomingButtons(state, session);
    // Measured against the state's nowMs and not a fresh clock reading, so rows built from one
    // state share the same moment. With 65,000 ms left the text is "1:05".
    const QString remaining = formatPairingSessionRemaining(session, state.nowMs);
    return {
        {QStringLiteral("key"), session.sessionId},
        {QStringLiteral("displayName"), session.peer.displayName},
        {QStringLiteral("details"),
            pairingText(kIncomingDetails).arg(session.peer.platform, remaining)},
        {QStringLiteral("codeText"), pairingText(kCode).arg(session.code)},
        {QStringLiteral("buttonsEnabled"), buttons.enabled},
        {QStringLiteral("approveText"), buttons.text},
    };
}

QVariantMap pairingOutgoingRow(const PairingState &state, const PairingSession &session)
{
    using namespace pairing_texts;
    // This row has a single button, whose text and flag both come from here. Unlike the incoming
    // row, it gives the remaining time a field of its own.
    const PairingSessionButtons button = pairingOutgoingButton(state, session);
    const QString remaining = formatPairingSessionRemaining(session, state.nowMs);
    return {
        {QStringLiteral("key"), session.sessionId},
        {QStringLiteral("displayName"), session.peer.displayName},
        {QStringLiteral("waitingText"), pairingText(kWaitingFor).arg(session.peer.displayName)},
        {QStringLiteral("codeText"), pairingText(kCode).arg(session.code)},
        {QStringLiteral("expiresText"), pairingText(kExpiresIn).arg(remaining)},
        {QStringLiteral("buttonEnabled"), button.enabled},
        {QStringLiteral("buttonText"), button.text},
    };
}

} // namespace paxlume
