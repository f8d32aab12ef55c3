/*
 * Holds the wording of the history cards as compile-time constants, one set made from the .def
 * list by a macro and one spelled out below. The constants are plain char pointers, and the .cpp
 * file reads them as UTF-8. The functions declared at the end fill in the patterns that take
 * counts, a source label or sizes and return the finished text.
 */
#pragma once

// The history section's texts: constants for C++ and tests; those of the page (history_texts.def)
// QML also reads, as AppStrings.history.<key>. Texts with "%1" take the peer's label, a count or
// a size.

#include <QString>

namespace paxlume {

namespace history_texts {

// Makes a constant out of each entry of the list: an entry named back would become kback. The
// macro is undefined right after the include, so that another header can define it again for its
// own list.
#define PAXLUME_TEXT(name, text) inline constexpr auto k##name = text;
#include "features/history/presentation/history_texts.def"
#undef PAXLUME_TEXT

// Kinds and statuses.
inline constexpr auto kKindClipboard = "Clipboard";
inline constexpr auto kKindFolder = "Folder";
inline constexpr auto kKindText = "Text";
inline constexpr auto kKindImage = "Image";
inline constexpr auto kKindAudio = "Audio";
inline constexpr auto kKindVideo = "Video";
inline constexpr auto kKindPdf = "PDF";
inline constexpr auto kKindArchive = "Archive";
inline constexpr auto kKindDocument = "Document";
inline constexpr auto kKindFile = "File";
// The statuses, like the kinds above, hold no placeholder and can be shown as they are.
inline constexpr auto kStatusSent = "Sent";
inline constexpr auto kStatusReceived = "Received";
inline constexpr auto kStatusWaiting = "Waiting";
inline constexpr auto kStatusOffered = "Offered";
inline constexpr auto kStatusAwaitingApproval = "Awaiting approval";
inline constexpr auto kStatusNeedsApproval = "Needs approval";
inline constexpr auto kStatusPreparing = "Preparing";
inline constexpr auto kStatusSending = "Sending";
inline constexpr auto kStatusReceiving = "Receiving";
inline constexpr auto kStatusVerifying = "Verifying";
inline constexpr auto kStatusSaving = "Saving";
inline constexpr auto kStatusSaved = "Saved";
inline constexpr auto kStatusDeclined = "Declined";
inline constexpr auto kStatusFailed = "Failed";

// Subtitles.
inline constexpr auto kClipboardSentSubtitle = "Sent from this device.";
// The full stop belongs to the pattern: the label "Desk" gives "Received from Desk."
inline constexpr auto kClipboardReceivedSubtitle = "Received from %1.";
// From here on the subtitles come in pairs, one for a file and one for a folder, so a change of
// wording usually concerns both. In each of them %1 stands for the peer.
inline constexpr auto kSubtitlePreparingFileFor = "Preparing file for %1.";
inline constexpr auto kSubtitlePreparingFolderFor = "Preparing folder for %1.";
inline constexpr auto kSubtitleSendingFileTo = "Sending file to %1.";
inline constexpr auto kSubtitleSendingFolderTo = "Sending folder to %1.";
inline constexpr auto kSubtitleSentFileTo = "Sent file to %1.";
inline constexpr auto kSubtitleSentFolderTo = "Sent folder to %1.";
inline constexpr auto kSubtitleVerifyingFileFrom = "Verifying the file from %1.";
inline constexpr auto kSubtitleVerifyingFolderFrom = "Verifying the folder from %1.";
inline constexpr auto kSubtitleSavingFileFrom = "Saving the file from %1.";
inline constexpr auto kSubtitleSavingFolderFrom = "Saving the folder from %1.";
// The file form of this pair and of the next one does not say "file"; only the folder form names
// what is received.
inline constexpr auto kSubtitleReceivingFrom = "Receiving from %1.";
inline constexpr auto kSubtitleReceivingFolderFrom = "Receiving folder from %1.";
inline constexpr auto kSubtitleReceivedFrom = "Received from %1.";
inline constexpr auto kSubtitleReceivedFolderFrom = "Received folder from %1.";

// Counts and failures.
inline constexpr auto kFilesCount = "%1 files";
// %1 is the number saved and %2 the number in all: 3 and 8 give "3 of 8 files were saved before
// the transfer was cancelled."
inline constexpr auto kPartialSaveCancelled
    = "%1 of %2 files were saved before the transfer was cancelled.";
inline constexpr auto kPartialSaveIncomplete
    = "%1 of %2 files were saved. Some files could not be completed.";
// Takes the saved count, the full count, the file name and the failure message, in this order.
// Nothing follows %4, so the sentence ends the way the message ends.
inline constexpr auto kPartialSaveFailed = "%1 of %2 files were saved. %3 failed: %4";
inline constexpr auto kFilesNeedAttention = "%1 files in this folder need attention.";

// Progress and phase boxes.
inline constexpr auto kSendingFile = "Sending file";
inline constexpr auto kSendingFolder = "Sending folder";
inline constexpr auto kReceivingFile = "Receiving file";
inline constexpr auto kReceivingFolder = "Receiving folder";
inline constexpr auto kProgressWorking = "Working";
// Both values arrive as finished texts with their units: "3 MB" and "10 MB" give "3 MB of 10 MB".
inline constexpr auto kProgressOf = "%1 of %2";
inline constexpr auto kPreparingFile = "Preparing file";
inline constexpr auto kPreparingFolder = "Preparing folder";
inline constexpr auto kVerifyingFile = "Verifying file";
inline constexpr auto kVerifyingFolder = "Verifying folder";
inline constexpr auto kSavingFile = "Saving file";
inline constexpr auto kSavingFolder = "Saving folder";
// The three lines for the phases speak of a file and have no folder form, unlike the titles above.
inline constexpr auto kPreparingLine = "Preparing the file on the sender before transfer starts.";
inline constexpr auto kVerifyingLine = "Checking the file before it is marked complete.";
inline constexpr auto kSavingLine = "Moving the received file into its final location.";

// Card buttons.
inline constexpr auto kCopy = "Copy";
// Labels only. What a button does is told by the names from actionName() in history_rows.cpp, so a
// label can be reworded without touching the actions.
inline constexpr auto kSend = "Send";
inline constexpr auto kCancelReceive = "Cancel receive";
inline constexpr auto kReveal = "Reveal";

QString clipboardReceivedSubtitle(const QString &sourceLabel);
QString filesCount(qsizetype count);
// The saved count comes first here and in the next two functions. Both counts have the same type,
// so swapped arguments still compile and give a text such as "5 of 2 files".
QString partialSaveCancelled(qsizetype saved, qsizetype count);
QString partialSaveIncomplete(qsizetype saved, qsizetype count);
QString partialSaveFailed(
    qsizetype saved, qsizetype count, const QString &fileName, const QString &message);
QString filesNeedAttention(qsizetype count);
QString progressOf(const QString &done, const QString &size);

} // namespace history_texts

} // namespace paxlume
