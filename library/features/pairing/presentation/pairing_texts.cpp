/*
 * Gathers the section's text constants into one map from a plain name to a QString, so that a
 * reader can fetch them by name at run time. The constants stay the single source: the page
 * controller's unpair dialog reads some of the same ones directly.
 */
#include "features/pairing/presentation/pairing_texts.h"

namespace paxlume {

// Builds a new map on each call. A name that is not in it yields an invalid QVariant instead of a
// compile error, so renaming a key means changing its readers too, and a new constant is not
// reachable by name until it gets an entry here.
QVariantMap pairingTexts()
{
    using namespace pairing_texts;
    // Values go through fromUtf8 so that characters outside ASCII survive. They are handed over
    // unfilled: unpairText still holds the place where _confirmUnpair() puts the device name with
    // arg(), and a reader of the map has to do the same. Keys must stay distinct, as a repeated
    // one would keep a single value.
    return {
        {QStringLiteral("nearbyTitle"), QString::fromUtf8(kNearbyTitle)},
        {QStringLiteral("nearbySubtitle"), QString::fromUtf8(kNearbySubtitle)},
        {QStringLiteral("refresh"), QString::fromUtf8(kRefresh)},
        {QStringLiteral("noNearbyDevices"), QString::fromUtf8(kNoNearbyDevices)},
        {QStringLiteral("noNewNearbyDevices"), QString::fromUtf8(kNoNewNearbyDevices)},
        {QStringLiteral("oneTrustedDeviceIs"), QString::fromUtf8(kOneTrustedDeviceIs)},
        {QStringLiteral("trustedDevicesAre"), QString::fromUtf8(kTrustedDevicesAre)},
        {QStringLiteral("alreadyNearby"), QString::fromUtf8(kAlreadyNearby)},
        {QStringLiteral("approvalTitle"), QString::fromUtf8(kApprovalTitle)},
        {QStringLiteral("approvalSubtitle"), QString::fromUtf8(kApprovalSubtitle)},
        {QStringLiteral("outgoingTitle"), QString::fromUtf8(kOutgoingTitle)},
        {QStringLiteral("outgoingSubtitle"), QString::fromUtf8(kOutgoingSubtitle)},
        {QStringLiteral("trustedTitle"), QString::fromUtf8(kTrustedTitle)},
        {QStringLiteral("trustedSubtitle"), QString::fromUtf8(kTrustedSubtitle)},
        {QStringLiteral("incomingRequest"), QString::fromUtf8(kIncomingRequest)},
        {QStringLiteral("awaitingApproval"), QString::fromUtf8(kAwaitingApproval)},
        {QStringLiteral("connecting"), QString::fromUtf8(kConnecting)},
        {QStringLiteral("pairDevice"), QString::fromUtf8(kPairDevice)},
        {QStringLiteral("sendingRequest"), QString::fromUtf8(kSendingRequest)},
        {QStringLiteral("peerDetails"), QString::fromUtf8(kPeerDetails)},
        {QStringLiteral("incomingDetails"), QString::fromUtf8(kIncomingDetails)},
        {QStringLiteral("code"), QString::fromUtf8(kCode)},
        {QStringLiteral("decline"), QString::fromUtf8(kDecline)},
        {QStringLiteral("approve"), QString::fromUtf8(kApprove)},
        {QStringLiteral("approving"), QString::fromUtf8(kApproving)},
        {QStringLiteral("expired"), QString::fromUtf8(kExpired)},
        {QStringLiteral("waitingFor"), QString::fromUtf8(kWaitingFor)},
        {QStringLiteral("expiresIn"), QString::fromUtf8(kExpiresIn)},
        {QStringLiteral("cancel"), QString::fromUtf8(kCancel)},
        {QStringLiteral("cancelling"), QString::fromUtf8(kCancelling)},
        {QStringLiteral("unpairTitle"), QString::fromUtf8(kUnpairTitle)},
        {QStringLiteral("unpairText"), QString::fromUtf8(kUnpairText)},
        {QStringLiteral("unpair"), QString::fromUtf8(kUnpair)},
    };
}

} // namespace paxlume
