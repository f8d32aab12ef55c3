/*
 * Turns what is known about a file into one content kind, and a kind into an action with its
 * label. Evidence is tried in a fixed order: a kind given by name, the MIME type, the file name's
 * extension, then a fallback. The lookups return an optional, so an empty result hands control to
 * the next source. Nothing here keeps state, and the tables hold lower-case text, so input is
 * trimmed and lower-cased before it reaches them.
 */
#include "core/domain/entities/transfer_content_metadata.h"

#include <initializer_list>

namespace paxlume {

namespace {

using Kind = TransferContentKind;

bool isOneOf(const QString &text, std::initializer_list<const char *> candidates)
{
    // The comparison is exact and case-sensitive: "MP3" would not match "mp3".
    for (const char *candidate : candidates) {
        if (text == QLatin1String(candidate))
            return true;
    }
    return false;
}

// Compared on the whole normalised MIME type, so parameters ("; charset=utf-8") defeat every
// test but the prefix ones.
std::optional<Kind> kindFromMimeType(const QString &mime)
{
    if (mime.startsWith(QLatin1String("audio/")))
        return Kind::audio;
    if (mime.startsWith(QLatin1String("video/")))
        return Kind::video;
    if (mime.startsWith(QLatin1String("image/")))
        return Kind::image;
    if (mime == QLatin1String("application/pdf"))
        return Kind::pdf;
    // This prefix test takes every text subtype, so "text/rtf" is text while "application/rtf"
    // further down is a document.
    if (mime.startsWith(QLatin1String("text/")))
        return Kind::text;
    if (isOneOf(mime, {"application/json", "application/xml"}))
        return Kind::text;
    if (isOneOf(mime,
            {"application/msword", "application/vnd.ms-excel", "application/vnd.ms-powerpoint",
                "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                "application/vnd.openxmlformats-officedocument.presentationml.presentation",
                "application/rtf"}))
        return Kind::document;
    if (isOneOf(mime,
            {"application/zip", "application/x-zip-compressed", "application/x-7z-compressed",
                "application/x-rar-compressed", "application/gzip", "application/x-gzip",
                "application/x-tar", "application/x-bzip2", "application/x-xz"}))
        return Kind::archive;
    // None, rather than Kind::file, lets the caller go on to the extension:
    // "application/octet-stream" with "song.mp3" still ends as audio.
    return std::nullopt;
}

// Expects the form extensionFromFileName returns, lower case and without the dot.
std::optional<Kind> kindFromExtension(const QString &extension)
{
    if (isOneOf(extension, {"mp3", "wav", "m4a", "aac", "flac", "ogg", "opus"}))
        return Kind::audio;
    if (isOneOf(extension, {"mp4", "mkv", "mov", "avi", "webm", "3gp"}))
        return Kind::video;
    if (isOneOf(extension, {"jpg", "jpeg", "png", "gif", "webp", "bmp", "heic", "svg"}))
        return Kind::image;
    if (extension == QLatin1String("pdf"))
        return Kind::pdf;
    if (isOneOf(extension, {"txt", "md", "csv", "json", "xml", "yaml", "yml"}))
        return Kind::text;
    if (isOneOf(extension, {"doc", "docx", "ppt", "pptx", "xls", "xlsx", "rtf"}))
        return Kind::document;
    if (isOneOf(extension, {"zip", "rar", "7z", "tar", "gz", "bz2", "xz"}))
        return Kind::archive;
    return std::nullopt;
}

} // namespace

TransferOpenAction TransferContentMetadata::preferredOpenAction() const
{
    switch (kind) {
    case Kind::audio:
    case Kind::video:
        return TransferOpenAction::play;
    case Kind::text:
    case Kind::image:
    case Kind::pdf:
        return TransferOpenAction::view;
    case Kind::archive:
    case Kind::document:
    case Kind::file:
        return TransferOpenAction::open;
    }
    // Reached only when kind holds a value outside the enumerators. With no default in the switch,
    // a compiler can warn about a newly added kind that has no case.
    return TransferOpenAction::open;
}

// Derived from the action and not from the kind, so label and action cannot disagree.
QString TransferContentMetadata::openActionLabel() const
{
    switch (preferredOpenAction()) {
    case TransferOpenAction::play:
        return QStringLiteral("Play");
    case TransferOpenAction::view:
        return QStringLiteral("View");
    case TransferOpenAction::open:
        return QStringLiteral("Open");
    }
    return QStringLiteral("Open");
}

std::optional<QString> TransferContentMetadata::extensionFromFileName(const QString &fileName)
{
    const QString name = fileName.trimmed();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // An empty name gives -1 here. In "notes." the dot is at index 5 of 6 characters, so nothing
    // follows it. A returned extension is therefore never empty.
    if (dot < 0 || dot == name.size() - 1)
        return std::nullopt;
    return name.mid(dot + 1).toLower();
}

TransferContentKind inferTransferContentKind(
    TransferContentKind fallback, const QString &fileName, const std::optional<QString> &mimeType)
{
    // A missing MIME type and a blank one both become empty text and skip the MIME lookup.
    const QString mime = mimeType ? mimeType->trimmed().toLower() : QString();
    if (!mime.isEmpty()) {
        if (const auto kind = kindFromMimeType(mime))
            return *kind;
    }
    if (const auto extension = TransferContentMetadata::extensionFromFileName(fileName)) {
        if (const auto kind = kindFromExtension(*extension))
            return *kind;
    }
    return fallback;
}

TransferContentKind transferContentKindFromName(const std::optional<QString> &name,
    const QString &fileName, const std::optional<QString> &mimeType)
{
    if (name) {
        const QString normalised = name->trimmed().toLower();
        // A recognised name ends the search, even "file": with "song.mp3" the result is then file,
        // not audio.
        if (const auto kind = tryEnumFromName<Kind>(normalised.toStdString()))
            return *kind;
    }
    return inferTransferContentKind(Kind::file, fileName, mimeType);
}

TransferContentKind transferContentKindFromJson(const Json &object)
{
    // All three fields are read before any is used, so a mimeType that is a number throws even
    // when contentKind is valid. A missing fileName becomes empty text, which has no extension.
    return transferContentKindFromName(readJsonField<std::optional<QString>>(object, "contentKind"),
        readJsonField<QString>(object, "fileName"),
        readJsonField<std::optional<QString>>(object, "mimeType"));
}

} // namespace paxlume
