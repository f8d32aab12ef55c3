#pragma once

// The sync section's texts, for C++ code and tests; syncTexts() gives the same section to QML
// (AppStrings.sync.<key>). Texts with %1, %2, %3 are filled with QString::arg in one pass.

#include <QVariantMap>

namespace paxlume::sync_texts {

inline constexpr auto kIncomingTitle = "Incoming files";
inline constexpr auto kIncomingSubtitle
    = "Incoming files and folders stay here until you approve them.";
inline constexpr auto kNearbyTitle = "Nearby and trusted";
inline constexpr auto kNearbySubtitle = "See nearby devices and trusted peers at a glance.";
inline constexpr auto kTrustedDevices = "Trusted devices";
inline constexpr auto kOtherNearbyDevices = "Other nearby devices";
inline constexpr auto kConnectedPeers = "Connected peers";
inline constexpr auto kSendNowTitle = "Send now";
inline constexpr auto kSendNowSubtitle = "Pick files, choose a folder, or drag them anywhere in "
                                         "the app, then choose a trusted device.";
inline constexpr auto kSendFiles = "Send files";
inline constexpr auto kSendClipboard = "Send clipboard";
inline constexpr auto kSendFolder = "Send folder";
inline constexpr auto kDropHint
    = "Drag files or folders anywhere in the app to send from this desktop";

// Approval cards.
inline constexpr auto kFilesInOneFolder = "%1 files in one folder";
inline constexpr auto kWantsToSendFiles = "%1 wants to send %2 files totaling %3 to this device.";
inline constexpr auto kWantsToSend = "%1 wants to send %2 to this device.";
inline constexpr auto kDecline = "Decline";
inline constexpr auto kApprove = "Approve";

// Draft cards.
inline constexpr auto kFolderLine = "%1 folder";
inline constexpr auto kGroupedSelection = "Grouped selection";
inline constexpr auto kAddedViaShare = "Added via Share";
inline constexpr auto kPickedInApp = "Picked in Paxlume";
inline constexpr auto kOriginSeparator = " · ";
inline constexpr auto kFilesReadyToSend = "%1 files · %2 ready to send";
inline constexpr auto kReadyToSend = "%1 ready to send";
inline constexpr auto kChooseDevice = "Choose device";
inline constexpr auto kRemoveAll = "Remove all";
inline constexpr auto kRemove = "Remove";
inline constexpr auto kFileCount = "%1 files";

// Staging and the target picker.
inline constexpr auto kFileReadyPairDevice = "File ready. Pair a device to send it.";
inline constexpr auto kFilesReadyPairDevice = "%1 files ready. Pair a device to send them.";
inline constexpr auto kPairBeforeSending = "Pair a device before sending.";
inline constexpr auto kPickerSendTitle = "Send %1";
inline constexpr auto kPickerSendFilesTitle = "Send %1 files";
inline constexpr auto kPickerSingleSubtitle
    = "%1 ready to send. Large files are prepared after approval.";
inline constexpr auto kPickerFilesSubtitle
    = "%1 files · %2 total. Each file streams directly when the target accepts it.";
inline constexpr auto kOffline = "Offline";
inline constexpr auto kPickerClose = "Close device list";

} // namespace paxlume::sync_texts

namespace paxlume {

// The section for QML: the constants above by camelCase key, without the "k".
QVariantMap syncTexts();

} // namespace paxlume
