#pragma once

// The setup wizard's texts.

#include <QVariantMap>

namespace paxlume {
namespace onboarding_texts {
inline constexpr auto kStepOne = "Step 1 of 2";
inline constexpr auto kTakesAMinute = "Takes about a minute";
inline constexpr auto kNameHeading = "Name this device so the right one is obvious during pairing.";
inline constexpr auto kNameSubtitle = "You can rename it later in Settings, but picking something "
                                      "clear now makes the first connection feel effortless.";
inline constexpr auto kPairingPreview = "Pairing preview";
inline constexpr auto kThisDesktop = "This desktop";
inline constexpr auto kVisible = "Visible";
inline constexpr auto kDeviceName = "Device name";
inline constexpr auto kDeviceNameNote = "Leave it blank to use your current device name.";
inline constexpr auto kDeviceNamePlaceholder = "Dalvyn's computer";
inline constexpr auto kDesktopHint = "On desktop, Paxlume can stay quietly available after setup "
                                     "so you do not need to leave the dashboard open.";
inline constexpr auto kNextHint = "Next, you will pair this device with another trusted Paxlume "
                                  "device on the same network.";
inline constexpr auto kContinueLabel = "Continue";
inline constexpr auto kStepTwo = "Step 2 of 2";
inline constexpr auto kTourHeading = "How it feels";
inline constexpr auto kTourSubtitle = "Once paired, Paxlume quietly bridges your devices in the "
                                      "background. No uploads, no manual syncing.";
inline constexpr auto kSendTitle = "Send from anywhere";
inline constexpr auto kSendText
    = "Just hit Ctrl+C on your computer or tap Copy on your phone. We grab it instantly.";
inline constexpr auto kPasteTitle = "Paste anywhere";
inline constexpr auto kPasteText
    = "Go to your other device and paste. The text or file is already there, like magic.";
inline constexpr auto kBackgroundTitle = "Runs in the background";
inline constexpr auto kBackgroundText
    = "Leave the app alone. It runs silently in the system tray or background tray.";
inline constexpr auto kBack = "Back";
inline constexpr auto kFinishSetup = "Finish setup";
} // namespace onboarding_texts

QVariantMap onboardingTexts();

} // namespace paxlume
