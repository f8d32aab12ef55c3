#pragma once

// The pairing section's texts. "%1" marks a value filled in by C++.

#include <QVariantMap>

namespace paxlume {
namespace pairing_texts {
inline constexpr auto kNearbyTitle = "Nearby devices";
inline constexpr auto kNearbySubtitle = "Start from one device, then approve from the other.";
inline constexpr auto kRefresh = "Refresh";
inline constexpr auto kNoNearbyDevices
    = "No nearby devices yet. Open Paxlume on the other device, keep both devices on the same "
      "Wi-Fi, and leave this screen visible for a few seconds.";
inline constexpr auto kNoNewNearbyDevices = "No new nearby devices right now. ";
inline constexpr auto kOneTrustedDeviceIs = "1 trusted device is";
inline constexpr auto kTrustedDevicesAre = "%1 trusted devices are";
inline constexpr auto kAlreadyNearby
    = " already nearby, and paired devices do not appear in this list.";
inline constexpr auto kApprovalTitle = "Approval queue";
inline constexpr auto kApprovalSubtitle = "Approve only after both devices show the same code.";
inline constexpr auto kOutgoingTitle = "Outgoing requests";
inline constexpr auto kOutgoingSubtitle
    = "These requests are waiting on approval on the other device.";
inline constexpr auto kTrustedTitle = "Trusted devices";
inline constexpr auto kTrustedSubtitle = "Paired devices allowed to sync automatically.";
inline constexpr auto kIncomingRequest = "Incoming request";
inline constexpr auto kAwaitingApproval = "Awaiting approval";
inline constexpr auto kConnecting = "Connecting...";
inline constexpr auto kPairDevice = "Pair device";
inline constexpr auto kSendingRequest = "Sending request...";
inline constexpr auto kPeerDetails = "%1 · %2:%3";
inline constexpr auto kIncomingDetails = "%1 · expires in %2";
inline constexpr auto kCode = "Code %1";
inline constexpr auto kDecline = "Decline";
inline constexpr auto kApprove = "Approve";
inline constexpr auto kApproving = "Approving...";
inline constexpr auto kExpired = "Expired";
inline constexpr auto kWaitingFor = "Waiting for %1 to approve this request.";
inline constexpr auto kExpiresIn = "Expires in %1";
inline constexpr auto kCancel = "Cancel";
inline constexpr auto kCancelling = "Cancelling...";
inline constexpr auto kUnpairTitle = "Unpair device?";
inline constexpr auto kUnpairText
    = "This will remove %1 from trusted devices on this device. You will need to pair again to "
      "resume syncing.";
inline constexpr auto kUnpair = "Unpair";
} // namespace pairing_texts

QVariantMap pairingTexts();

} // namespace paxlume
