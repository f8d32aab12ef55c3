#pragma once

// The words of the settings section. C++ code and tests use the constants; QML reads the same
// words through AppStrings.settings.

#include <QVariantMap>

namespace paxlume::settings_texts {

// The settings state and the paired-device rows.
inline constexpr auto kStartAtLoginFailed = "Unable to update the Linux login setting.";
inline constexpr auto kUnpair = "Unpair";
// The accessible name of a paired device's "Unpair" button; %1 is the device's name.
inline constexpr auto kUnpairDevice = "Unpair %1";

// Account card.
inline constexpr auto kAccountTitle = "Account";
inline constexpr auto kBadgeNotLinked = "Not linked";
inline constexpr auto kBadgeLinked = "Linked device";
inline constexpr auto kNotLinkedLine = "This desktop is not linked to your Android account yet.";
inline constexpr auto kNotLinkedNote = "Use your Android device to sign in or create an account, "
                                       "then scan a QR code here to link this desktop.";
inline constexpr auto kLinkedNote = "This desktop mirrors the account already signed in on your "
                                    "Android device. Account changes happen on Android.";
inline constexpr auto kWorking = "Working...";
inline constexpr auto kUnlinkDesktop = "Unlink desktop";
inline constexpr auto kLinkFromAndroid = "Link from Android";
inline constexpr auto kDesktopUnlinked = "Desktop unlinked from your Android account.";

// Runtime card.
inline constexpr auto kRuntimeTitle = "Runtime";
inline constexpr auto kRuntimeSubtitle = "Background behavior and startup preferences.";
inline constexpr auto kDeviceNameTitle = "Device name";
inline constexpr auto kDeviceNameDescription = "Shown during pairing and across trusted devices "
                                               "so it is easy to recognize this installation.";
inline constexpr auto kDeviceNameCaption = "Currently visible as";
inline constexpr auto kRename = "Rename";
inline constexpr auto kPauseTitle = "Pause sync";
inline constexpr auto kPauseDescription
    = "Temporarily stop this desktop from sending clipboard updates and files automatically.";
inline constexpr auto kAutoApproveTitle = "Auto approve downloads";
inline constexpr auto kAutoApproveDescription
    = "Automatically accept files sent to this device without showing an approval prompt. This "
      "applies to this device only.";
inline constexpr auto kDeveloperOptionsTitle = "Show developer options";
inline constexpr auto kDeveloperOptionsDescription
    = "Reveal advanced local reset tools. Clearing local data resets this installation and "
      "returns it to onboarding.";
inline constexpr auto kStartAtLoginTitle = "Start at login";
inline constexpr auto kStartAtLoginDescription = "Launch Paxlume when you sign in to Linux.";
inline constexpr auto kFolderTitle = "Incoming file folder";
inline constexpr auto kFolderDescription
    = "Accepted files on this desktop are saved here automatically.";
inline constexpr auto kChooseFolder = "Choose folder";
inline constexpr auto kUseDownloads = "Use Downloads";
inline constexpr auto kUseFolder = "Use folder";
// Shown for the default folder when the platform names no download folder.
inline constexpr auto kFallbackDefaultFolder = "~/Downloads/Paxlume";

// Developer tools card.
inline constexpr auto kDeveloperTitle = "Developer tools";
inline constexpr auto kDeveloperSubtitle
    = "Advanced local-only tools for resetting this installation.";
inline constexpr auto kClearTitle = "Clear all local app data";
inline constexpr auto kClearDescription
    = "Use this only when you need a full local reset for troubleshooting or testing.";
inline constexpr auto kClearCaption = "This removes";
inline constexpr auto kClearValue = "Pairings, saved settings, runtime history, pending transfers, "
                                    "and this device identity on this installation.";
inline constexpr auto kClearButton = "Clear this device";

// Rename sheet.
inline constexpr auto kRenameTitle = "Rename this device";
inline constexpr auto kRenameText = "Update the name other nearby and trusted devices see when "
                                    "Paxlume identifies this installation.";
inline constexpr auto kRenameHint = "Enter device name";
inline constexpr auto kRenameNote
    = "This updates your device name everywhere Paxlume advertises it.";
inline constexpr auto kSaveDeviceName = "Save device name";

// Clear-data dialog.
inline constexpr auto kClearDialogTitle = "Clear local app data?";
inline constexpr auto kClearDialogText
    = "This cannot be undone. Paxlume will remove every local setting and runtime record on this "
      "device, including pairings and the local device identity. When it finishes, this "
      "installation will return to onboarding.";
inline constexpr auto kClearConfirm = "Yes, clear data";
inline constexpr auto kDataCleared
    = "Local app data cleared. This installation has been reset to onboarding.";

} // namespace paxlume::settings_texts

namespace paxlume {

// Every text above, keyed by its name without the "k" and in lower camel case.
QVariantMap settingsTexts();

} // namespace paxlume
