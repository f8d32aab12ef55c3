#pragma once

// The account link page's texts. "%1" marks a value filled in by C++.

#include <QVariantMap>

namespace paxlume {
namespace auth_texts {
inline constexpr auto kBack = "Back";
inline constexpr auto kLinkedTitle = "Desktop linked";
inline constexpr auto kLinkTitle = "Link this desktop";
inline constexpr auto kLinkedSubtitle
    = "This desktop mirrors the account already signed in on your Android device.";
inline constexpr auto kLinkSubtitle
    = "Sign in or create your account on Android, then scan a QR code here to link this desktop.";
inline constexpr auto kLinkedAccount = "Linked account";
inline constexpr auto kUnlinkDesktop = "Unlink desktop";
inline constexpr auto kPanelTitle = "Link from your phone";
inline constexpr auto kNoTicketText = "Already signed in on your phone? Show a QR code here, scan "
                                      "it on Android, and approve the sign-in there.";
inline constexpr auto kShowQrCode = "Show QR code";
inline constexpr auto kPreparingQrCode = "Preparing QR code...";
inline constexpr auto kTicketText = "Scan this QR code from your signed-in phone, then confirm "
                                    "the desktop name on your phone before approving.";
inline constexpr auto kQrCodeName = "QR code for linking this desktop";
inline constexpr auto kWaitingForApproval
    = "Waiting for approval from a signed-in phone for %1. This QR code expires in about 90 "
      "seconds.";
inline constexpr auto kRefreshQr = "Refresh QR";
inline constexpr auto kCancel = "Cancel";
inline constexpr auto kFooter = "Linking connects this desktop to your Android-managed account. "
                                "Pairing still controls which devices can sync locally.";
inline constexpr auto kUnlinked = "Desktop unlinked from your Android account.";
inline constexpr auto kLinked = "Desktop linked successfully.";
} // namespace auth_texts

QVariantMap authTexts();

} // namespace paxlume
