#pragma once

// Names and paths of files that come from peers, the user or the file manager, made safe to use
// below a folder of ours: a name is one path component, never "." or "..", never a control
// character, and fits the file system's 255-byte limit with room for a "(999)" suffix; a
// relative path is such names joined with "/", and can never climb out of the folder it is
// joined to. Pure functions, no file-system access.

#include <QString>

#include <optional>

namespace paxlume {

// The longest safe name, in UTF-8 bytes: the file system's limit less room for "(999)", which
// formatDuplicateSaveFileName may add.
inline constexpr qsizetype kMaxSafeFileNameBytes = 255 - 5;

// The trimmed name, "shared-file" when that is empty, ".", or ".."; each of \ / : * ? " < > |
// and every control character becomes "_". A name longer than kMaxSafeFileNameBytes is cut at
// a character boundary before its extension, which is kept (an over-long extension is cut too).
QString safeFileName(const QString &name);

// A folder's name as the first component of the relative paths of its files: its trimmed base
// name, made safe like a file name.
QString safeFolderName(const QString &folderPath);

// The relative path of a file inside a shared folder, rebuilt from its components: trimmed,
// empty ones, "." and ".." dropped, each made safe (so a leading "/" becomes "_"). When nothing
// is left, the safe file name.
QString normalizeRelativeTransferPath(
    const std::optional<QString> &relativePath, const QString &fileName);
// normalizeRelativeTransferPath, or none when that is empty (it never is).
std::optional<QString> safeRelativeTransferPath(
    const std::optional<QString> &relativePath, const QString &fileName);

// The n-th alternative of a taken name: photo.jpg, 1 -> photo(1).jpg; archive.tar.gz, 3 ->
// archive.tar(3).gz; .profile, 2 -> .profile(2); notes., 1 -> notes.(1).
QString formatDuplicateSaveFileName(const QString &name, int number);

// Whether `path` is `root` or lies below it, by text alone: "\" counts as "/", letter case
// counts, links are not resolved ("drafts-old/x" is not within "drafts").
bool isPathWithin(const QString &path, const QString &root);

} // namespace paxlume
