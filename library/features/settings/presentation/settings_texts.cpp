/*
 * Builds the map through which QML reads the settings section's words. Every entry pairs a
 * lower-camel key with the matching constant that settings_texts.h generates from
 * settings_texts.def, so C++ code and QML share one wording. Changing a wording needs only the
 * .def file, while adding, renaming or dropping a word needs an edit here too.
 */
#include "features/settings/presentation/settings_texts.h"

#include <QString>

namespace paxlume {

// Nothing is cached: each call decodes all the constants again and returns a new map, so a caller
// that reads often should hold on to the result. The two sides of an entry fail differently when
// misspelled: a wrong constant stops the build, but a wrong key compiles and QML finds the word
// undefined at run time.
QVariantMap settingsTexts()
{
    using namespace settings_texts;
    // The constants are UTF-8 bytes, so fromUtf8 is what keeps characters beyond ASCII intact in
    // the QString. The names line up through the header's token pasting: the .def name
    // StartAtLoginFailed becomes kStartAtLoginFailed and is stored here as startAtLoginFailed.
    // QVariantMap sorts by key, so the order of the entries has no effect, but keys must be
    // unique, as a second entry with the same key would replace the first.
    return QVariantMap {
        {QStringLiteral("startAtLoginFailed"), QString::fromUtf8(kStartAtLoginFailed)},
        {QStringLiteral("unpair"), QString::fromUtf8(kUnpair)},
        {QStringLiteral("unpairDevice"), QString::fromUtf8(kUnpairDevice)},
        {QStringLiteral("accountTitle"), QString::fromUtf8(kAccountTitle)},
        {QStringLiteral("badgeNotLinked"), QString::fromUtf8(kBadgeNotLinked)},
        {QStringLiteral("badgeLinked"), QString::fromUtf8(kBadgeLinked)},
        {QStringLiteral("notLinkedLine"), QString::fromUtf8(kNotLinkedLine)},
        {QStringLiteral("notLinkedNote"), QString::fromUtf8(kNotLinkedNote)},
        {QStringLiteral("linkedNote"), QString::fromUtf8(kLinkedNote)},
        {QStringLiteral("working"), QString::fromUtf8(kWorking)},
        {QStringLiteral("unlinkDesktop"), QString::fromUtf8(kUnlinkDesktop)},
        {QStringLiteral("linkFromAndroid"), QString::fromUtf8(kLinkFromAndroid)},
        {QStringLiteral("desktopUnlinked"), QString::fromUtf8(kDesktopUnlinked)},
        {QStringLiteral("runtimeTitle"), QString::fromUtf8(kRuntimeTitle)},
        {QStringLiteral("runtimeSubtitle"), QString::fromUtf8(kRuntimeSubtitle)},
        {QStringLiteral("deviceNameTitle"), QString::fromUtf8(kDeviceNameTitle)},
        {QStringLiteral("deviceNameDescription"), QString::fromUtf8(kDeviceNameDescription)},
        {QStringLiteral("deviceNameCaption"), QString::fromUtf8(kDeviceNameCaption)},
        {QStringLiteral("rename"), QString::fromUtf8(kRename)},
        {QStringLiteral("pauseTitle"), QString::fromUtf8(kPauseTitle)},
        {QStringLiteral("pauseDescription"), QString::fromUtf8(kPauseDescription)},
        {QStringLiteral("autoApproveTitle"), QString::fromUtf8(kAutoApproveTitle)},
        {QStringLiteral("autoApproveDescription"), QString::fromUtf8(kAutoApproveDescription)},
        {QStringLiteral("developerOptionsTitle"), QString::fromUtf8(kDeveloperOptionsTitle)},
        {QStringLiteral("developerOptionsDescription"),
            QString::fromUtf8(kDeveloperOptionsDescription)},
        {QStringLiteral("startAtLoginTitle"), QString::fromUtf8(kStartAtLoginTitle)},
        {QStringLiteral("startAtLoginDescription"), QString::fromUtf8(kStartAtLoginDescription)},
        {QStringLiteral("folderTitle"), QString::fromUtf8(kFolderTitle)},
        {QStringLiteral("folderDescription"), QString::fromUtf8(kFolderDescription)},
        {QStringLiteral("chooseFolder"), QString::fromUtf8(kChooseFolder)},
        {QStringLiteral("useDownloads"), QString::fromUtf8(kUseDownloads)},
        {QStringLiteral("useFolder"), QString::fromUtf8(kUseFolder)},
        {QStringLiteral("fallbackDefaultFolder"), QString::fromUtf8(kFallbackDefaultFolder)},
        {QStringLiteral("developerTitle"), QString::fromUtf8(kDeveloperTitle)},
        {QStringLiteral("developerSubtitle"), QString::fromUtf8(kDeveloperSubtitle)},
        {QStringLiteral("clearTitle"), QString::fromUtf8(kClearTitle)},
        {QStringLiteral("clearDescription"), QString::fromUtf8(kClearDescription)},
        {QStringLiteral("clearCaption"), QString::fromUtf8(kClearCaption)},
        {QStringLiteral("clearValue"), QString::fromUtf8(kClearValue)},
        {QStringLiteral("clearButton"), QString::fromUtf8(kClearButton)},
        {QStringLiteral("renameTitle"), QString::fromUtf8(kRenameTitle)},
        {QStringLiteral("renameText"), QString::fromUtf8(kRenameText)},
        {QStringLiteral("renameHint"), QString::fromUtf8(kRenameHint)},
        {QStringLiteral("renameNote"), QString::fromUtf8(kRenameNote)},
        {QStringLiteral("saveDeviceName"), QString::fromUtf8(kSaveDeviceName)},
        {QStringLiteral("clearDialogTitle"), QString::fromUtf8(kClearDialogTitle)},
        {QStringLiteral("clearDialogText"), QString::fromUtf8(kClearDialogText)},
        {QStringLiteral("clearConfirm"), QString::fromUtf8(kClearConfirm)},
        {QStringLiteral("dataCleared"), QString::fromUtf8(kDataCleared)},
    };
}

} // namespace paxlume
