/*
 * Gathers the sync section's text constants into one map from key to text, the form in which QML
 * can look them up by name. The constants come from the text list that sync_texts.h expands, and
 * each is decoded from UTF-8 into a QString. Markers such as %1 are left as they stand, so whoever
 * reads a text with markers still has to fill them.
 */
#include "sync_texts.h"

namespace paxlume {

// The keys follow one rule: the constant's name without its k and with a small first letter, so
// kSendFiles is found under "sendFiles". The rows are written by hand, so a text added to the list
// reaches the map when a row is added here too. A row naming a constant that does not exist fails
// to compile, but a missing row or a misspelled key does not show until the text is looked up. The
// map is built anew at each call.
QVariantMap syncTexts()
{
    using namespace sync_texts;
    return {
        {QStringLiteral("incomingTitle"), QString::fromUtf8(kIncomingTitle)},
        {QStringLiteral("incomingSubtitle"), QString::fromUtf8(kIncomingSubtitle)},
        {QStringLiteral("nearbyTitle"), QString::fromUtf8(kNearbyTitle)},
        {QStringLiteral("nearbySubtitle"), QString::fromUtf8(kNearbySubtitle)},
        {QStringLiteral("trustedDevices"), QString::fromUtf8(kTrustedDevices)},
        {QStringLiteral("otherNearbyDevices"), QString::fromUtf8(kOtherNearbyDevices)},
        {QStringLiteral("connectedPeers"), QString::fromUtf8(kConnectedPeers)},
        {QStringLiteral("sendNowTitle"), QString::fromUtf8(kSendNowTitle)},
        {QStringLiteral("sendNowSubtitle"), QString::fromUtf8(kSendNowSubtitle)},
        {QStringLiteral("sendFiles"), QString::fromUtf8(kSendFiles)},
        {QStringLiteral("sendClipboard"), QString::fromUtf8(kSendClipboard)},
        {QStringLiteral("sendFolder"), QString::fromUtf8(kSendFolder)},
        {QStringLiteral("dropHint"), QString::fromUtf8(kDropHint)},
        {QStringLiteral("filesInOneFolder"), QString::fromUtf8(kFilesInOneFolder)},
        {QStringLiteral("wantsToSendFiles"), QString::fromUtf8(kWantsToSendFiles)},
        {QStringLiteral("wantsToSend"), QString::fromUtf8(kWantsToSend)},
        {QStringLiteral("decline"), QString::fromUtf8(kDecline)},
        {QStringLiteral("approve"), QString::fromUtf8(kApprove)},
        {QStringLiteral("folderLine"), QString::fromUtf8(kFolderLine)},
        {QStringLiteral("groupedSelection"), QString::fromUtf8(kGroupedSelection)},
        {QStringLiteral("addedViaShare"), QString::fromUtf8(kAddedViaShare)},
        {QStringLiteral("pickedInApp"), QString::fromUtf8(kPickedInApp)},
        {QStringLiteral("originSeparator"), QString::fromUtf8(kOriginSeparator)},
        {QStringLiteral("filesReadyToSend"), QString::fromUtf8(kFilesReadyToSend)},
        {QStringLiteral("readyToSend"), QString::fromUtf8(kReadyToSend)},
        {QStringLiteral("chooseDevice"), QString::fromUtf8(kChooseDevice)},
        {QStringLiteral("removeAll"), QString::fromUtf8(kRemoveAll)},
        {QStringLiteral("remove"), QString::fromUtf8(kRemove)},
        {QStringLiteral("fileCount"), QString::fromUtf8(kFileCount)},
        {QStringLiteral("fileReadyPairDevice"), QString::fromUtf8(kFileReadyPairDevice)},
        {QStringLiteral("filesReadyPairDevice"), QString::fromUtf8(kFilesReadyPairDevice)},
        {QStringLiteral("pairBeforeSending"), QString::fromUtf8(kPairBeforeSending)},
        {QStringLiteral("pickerSendTitle"), QString::fromUtf8(kPickerSendTitle)},
        {QStringLiteral("pickerSendFilesTitle"), QString::fromUtf8(kPickerSendFilesTitle)},
        {QStringLiteral("pickerSingleSubtitle"), QString::fromUtf8(kPickerSingleSubtitle)},
        {QStringLiteral("pickerFilesSubtitle"), QString::fromUtf8(kPickerFilesSubtitle)},
        {QStringLiteral("offline"), QString::fromUtf8(kOffline)},
        {QStringLiteral("pickerClose"), QString::fromUtf8(kPickerClose)},
    };
}

} // namespace paxlume
