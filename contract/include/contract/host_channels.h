#pragma once

// The names of the channels between the host program and the application library, spelled once
// for both sides: each channel's name, its methods, the keys of its arguments, answers and
// events, and the fixed texts its events carry. A change here changes what the other side must
// read, so both sides change together.
//
// Latin-1 string views: no conversion until a use site needs a QString.

#include <QLatin1StringView>

namespace paxlume {

// -- Channel names ---------------------------------------------------------------------------

namespace channel {
inline constexpr QLatin1StringView kClipboard {"paxlume/clipboard"};
inline constexpr QLatin1StringView kClipboardEvents {"paxlume/clipboard_events"};
inline constexpr QLatin1StringView kFileIngress {"paxlume/file_ingress"};
inline constexpr QLatin1StringView kFileIngressEvents {"paxlume/file_ingress_events"};
inline constexpr QLatin1StringView kFileIngressReceiveEvents {
    "paxlume/file_ingress_receive_events"};
inline constexpr QLatin1StringView kSharePanel {"paxlume/share_panel"};
inline constexpr QLatin1StringView kStartup {"paxlume/startup"};
inline constexpr QLatin1StringView kTray {"paxlume/tray"};
inline constexpr QLatin1StringView kTrayEvents {"paxlume/tray_events"};
inline constexpr QLatin1StringView kWindow {"paxlume/window"};
inline constexpr QLatin1StringView kDesktopUpdates {"paxlume/desktop_updates"};
inline constexpr QLatin1StringView kNotifications {"paxlume/notifications"};
inline constexpr QLatin1StringView kNotificationActions {"paxlume/notification_actions"};
inline constexpr QLatin1StringView kNetworkEvents {"paxlume/network_events"};
// Beside the fourteen: deep links ("getInitialLink", and one event per later link).
inline constexpr QLatin1StringView kAppLinks {"paxlume/app_links"};
inline constexpr QLatin1StringView kAppLinkEvents {"paxlume/app_link_events"};
// Beside the fourteen: the host asks the library to run its ordered quit (Ctrl+Q, a termination
// signal, the session ending); each event is the reason (quit_requests_channel).
inline constexpr QLatin1StringView kQuitRequests {"paxlume/quit_requests"};
} // namespace channel

// -- "paxlume/clipboard" and "paxlume/clipboard_events" ---------------------------------------
// The events are the new clipboard text.

namespace clipboard_channel {
inline constexpr QLatin1StringView kStartMonitoring {"startMonitoring"};
inline constexpr QLatin1StringView kStopMonitoring {"stopMonitoring"};
inline constexpr QLatin1StringView kReadText {"readText"};
inline constexpr QLatin1StringView kWriteText {"writeText"};
// writeText's arguments.
inline constexpr QLatin1StringView kText {"text"};
inline constexpr QLatin1StringView kIsSensitive {"isSensitive"};
} // namespace clipboard_channel

// -- "paxlume/file_ingress", "paxlume/file_ingress_events" and -------------------------------
// -- "paxlume/file_ingress_receive_events" ----------------------------------------------------

namespace file_ingress_channel {
// The pending-share queues, the pickers and the saved files.
inline constexpr QLatin1StringView kConsumePendingShares {"consumePendingShares"};
inline constexpr QLatin1StringView kConsumePendingShareDispatches {"consumePendingShareDispatches"};
inline constexpr QLatin1StringView kPickLocalFile {"pickLocalFile"};
inline constexpr QLatin1StringView kChooseSaveDestination {"chooseSaveDestination"};
inline constexpr QLatin1StringView kOpenSavedFile {"openSavedFile"};
inline constexpr QLatin1StringView kRevealSavedFile {"revealSavedFile"};
// The direct-transfer server and download client.
inline constexpr QLatin1StringView kRegisterDirectTransfer {"registerDirectTransfer"};
inline constexpr QLatin1StringView kUnregisterDirectTransfer {"unregisterDirectTransfer"};
inline constexpr QLatin1StringView kDownloadDirectTransfer {"downloadDirectTransfer"};
inline constexpr QLatin1StringView kCancelDirectTransferDownload {"cancelDirectTransferDownload"};

// Argument and answer keys.
inline constexpr QLatin1StringView kFileName {"fileName"};
inline constexpr QLatin1StringView kSavedPath {"savedPath"};
inline constexpr QLatin1StringView kMimeType {"mimeType"};
inline constexpr QLatin1StringView kTransferId {"transferId"};
inline constexpr QLatin1StringView kSourcePath {"sourcePath"};
inline constexpr QLatin1StringView kTargetDeviceId {"targetDeviceId"};
inline constexpr QLatin1StringView kCertificatePem {"certificatePem"};
inline constexpr QLatin1StringView kPrivateKeyPem {"privateKeyPem"};
inline constexpr QLatin1StringView kFileSizeBytes {"fileSizeBytes"};
inline constexpr QLatin1StringView kPort {"port"};
inline constexpr QLatin1StringView kToken {"token"};
inline constexpr QLatin1StringView kSecure {"secure"};
inline constexpr QLatin1StringView kRequestId {"requestId"};
inline constexpr QLatin1StringView kScheme {"scheme"};
inline constexpr QLatin1StringView kHost {"host"};
inline constexpr QLatin1StringView kPath {"path"};
inline constexpr QLatin1StringView kDestinationPath {"destinationPath"};
inline constexpr QLatin1StringView kHeaders {"headers"};
inline constexpr QLatin1StringView kExpectedFingerprint {"expectedFingerprint"};
inline constexpr QLatin1StringView kTempPath {"tempPath"};
inline constexpr QLatin1StringView kChecksumSha256 {"checksumSha256"};
// The entries of the pending-share queue files, which the two consume methods answer unchanged,
// use kSourcePath, kFileName, kFileSizeBytes, kMimeType and kTargetDeviceId above and these.
inline constexpr QLatin1StringView kCreatedAtMs {"createdAtMs"};
inline constexpr QLatin1StringView kContentKind {"contentKind"};
inline constexpr QLatin1StringView kBatchId {"batchId"};
inline constexpr QLatin1StringView kRelativePath {"relativePath"};

// The event on "paxlume/file_ingress_events": shares wait in the queues.
inline constexpr QLatin1StringView kPendingEvent {"pending"};

// The stage events of a native download on "paxlume/file_ingress_receive_events": a map with
// the request id and the stage, and the stage's own keys.
inline constexpr QLatin1StringView kStage {"stage"};
inline constexpr QLatin1StringView kHeadersStage {"headers"};
inline constexpr QLatin1StringView kFirstByteStage {"first_byte"};
inline constexpr QLatin1StringView kProgressStage {"progress"};
inline constexpr QLatin1StringView kCompleteStage {"complete"};
inline constexpr QLatin1StringView kErrorStage {"error"};
inline constexpr QLatin1StringView kRoute {"route"};
inline constexpr QLatin1StringView kStatusCode {"statusCode"};
inline constexpr QLatin1StringView kHandshakeMs {"handshakeMs"};
inline constexpr QLatin1StringView kTtfbMs {"ttfbMs"};
inline constexpr QLatin1StringView kBytesReceived {"bytesReceived"};
inline constexpr QLatin1StringView kTotalBytes {"totalBytes"};
inline constexpr QLatin1StringView kTotalMs {"totalMs"};
inline constexpr QLatin1StringView kStreamMs {"streamMs"};
inline constexpr QLatin1StringView kAvgMBps {"avgMBps"};
inline constexpr QLatin1StringView kError {"error"};
} // namespace file_ingress_channel

// -- "paxlume/notifications" and "paxlume/notification_actions" -------------------------------

namespace notifications_channel {
inline constexpr QLatin1StringView kShowTransferNotification {"showTransferNotification"};
inline constexpr QLatin1StringView kShowPairingRequestNotification {
    "showPairingRequestNotification"};
inline constexpr QLatin1StringView kShowSuccessNotification {"showSuccessNotification"};
inline constexpr QLatin1StringView kCancelNotification {"cancelNotification"};
inline constexpr QLatin1StringView kCancelPairingRequestNotification {
    "cancelPairingRequestNotification"};
inline constexpr QLatin1StringView kRequestPermission {"requestPermission"};
inline constexpr QLatin1StringView kIsPermissionGranted {"isPermissionGranted"};

// Argument keys.
inline constexpr QLatin1StringView kTransferId {"transferId"};
inline constexpr QLatin1StringView kFileName {"fileName"};
inline constexpr QLatin1StringView kSourceLabel {"sourceLabel"};
inline constexpr QLatin1StringView kSessionId {"sessionId"};
inline constexpr QLatin1StringView kRequesterName {"requesterName"};
inline constexpr QLatin1StringView kRequesterPlatform {"requesterPlatform"};
inline constexpr QLatin1StringView kSavedPath {"savedPath"};
inline constexpr QLatin1StringView kMimeType {"mimeType"};
inline constexpr QLatin1StringView kNotificationId {"notificationId"};

// An action event: {"action": <action>, "params": {"transferId"} or {"sessionId"}}.
inline constexpr QLatin1StringView kAction {"action"};
inline constexpr QLatin1StringView kParams {"params"};
inline constexpr QLatin1StringView kAcceptTransfer {"ACCEPT_TRANSFER"};
inline constexpr QLatin1StringView kRejectTransfer {"REJECT_TRANSFER"};
inline constexpr QLatin1StringView kAcceptPairing {"ACCEPT_PAIRING"};
inline constexpr QLatin1StringView kRejectPairing {"REJECT_PAIRING"};
} // namespace notifications_channel

// -- "paxlume/window" -------------------------------------------------------------------------

namespace window_channel {
inline constexpr QLatin1StringView kShowMainWindow {"showMainWindow"};
inline constexpr QLatin1StringView kHideMainWindow {"hideMainWindow"};
inline constexpr QLatin1StringView kTerminateApp {"terminateApp"};
// showMainWindow's argument.
inline constexpr QLatin1StringView kDelayMs {"delayMs"};
} // namespace window_channel

// -- "paxlume/startup" ------------------------------------------------------------------------

namespace startup_channel {
inline constexpr QLatin1StringView kSetEnabled {"setEnabled"};
inline constexpr QLatin1StringView kIsEnabled {"isEnabled"};
// setEnabled's argument.
inline constexpr QLatin1StringView kEnabled {"enabled"};
} // namespace startup_channel

// -- "paxlume/desktop_updates" ----------------------------------------------------------------

namespace desktop_updates_channel {
inline constexpr QLatin1StringView kCheckForUpdates {"checkForUpdates"};
// checkForUpdates's argument.
inline constexpr QLatin1StringView kFeedUrl {"feedURL"};
} // namespace desktop_updates_channel

// -- "paxlume/share_panel" --------------------------------------------------------------------

namespace share_panel_channel {
// The library pushes its list; the host asks for it.
inline constexpr QLatin1StringView kUpdateFinderShareTargets {"updateFinderShareTargets"};
inline constexpr QLatin1StringView kGetFinderShareTargets {"getFinderShareTargets"};
// {"targets": [target, ...]}, each target a map of these keys.
inline constexpr QLatin1StringView kTargets {"targets"};
inline constexpr QLatin1StringView kDeviceId {"deviceId"};
inline constexpr QLatin1StringView kDisplayName {"displayName"};
inline constexpr QLatin1StringView kPlatform {"platform"};
inline constexpr QLatin1StringView kIsConnected {"isConnected"};
inline constexpr QLatin1StringView kIsReachable {"isReachable"};
inline constexpr QLatin1StringView kIsOnboarded {"isOnboarded"};
} // namespace share_panel_channel

// -- "paxlume/tray" and "paxlume/tray_events" -------------------------------------------------

namespace tray_channel {
inline constexpr QLatin1StringView kInitialize {"initialize"};
inline constexpr QLatin1StringView kUpdateMenu {"updateMenu"};
inline constexpr QLatin1StringView kDestroy {"destroy"};
// updateMenu's arguments.
inline constexpr QLatin1StringView kToolTip {"toolTip"};
inline constexpr QLatin1StringView kStatusLabel {"statusLabel"};
inline constexpr QLatin1StringView kSummaryLabel {"summaryLabel"};
inline constexpr QLatin1StringView kCanSendNow {"canSendNow"};
inline constexpr QLatin1StringView kIsPaused {"isPaused"};
inline constexpr QLatin1StringView kStartAtLogin {"startAtLogin"};
// An event: {"key": <item key>}.
inline constexpr QLatin1StringView kKey {"key"};
// The tray items' keys; the library's own tray (its tray-icon facility) uses them too.
inline constexpr QLatin1StringView kOpenDashboardItem {"open_dashboard"};
inline constexpr QLatin1StringView kSendNowItem {"send_now"};
inline constexpr QLatin1StringView kPauseSyncItem {"pause_sync"};
inline constexpr QLatin1StringView kStartAtLoginItem {"start_at_login"};
inline constexpr QLatin1StringView kQuitItem {"quit"};
} // namespace tray_channel

// -- "paxlume/network_events" -----------------------------------------------------------------

namespace network_channel {
// The one event: the reachability changed.
inline constexpr QLatin1StringView kChangedEvent {"changed"};
} // namespace network_channel

// -- "paxlume/app_links" and "paxlume/app_link_events" ----------------------------------------
// The events are the link texts.

namespace app_links_channel {
inline constexpr QLatin1StringView kGetInitialLink {"getInitialLink"};
} // namespace app_links_channel

// -- "paxlume/quit_requests" ------------------------------------------------------------------

namespace quit_requests_channel {
// The reasons the events carry.
inline constexpr QLatin1StringView kShortcut {"shortcut"};
inline constexpr QLatin1StringView kTray {"tray"};
inline constexpr QLatin1StringView kSignal {"signal"};
inline constexpr QLatin1StringView kSession {"session"};
} // namespace quit_requests_channel

} // namespace paxlume
