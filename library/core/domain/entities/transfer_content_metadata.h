#pragma once

// Content kinds of transferred files, inferred from the MIME type and then the file name, and
// what the screens offer to do with a received file of each kind.

#include "core/domain/json/json_codec.h"

#include <QString>

#include <array>
#include <optional>
#include <string_view>

namespace paxlume {

enum class TransferContentKind { text, image, audio, video, pdf, archive, document, file };

template <>
struct EnumNames<TransferContentKind> {
    static constexpr const char *kTypeName = "TransferContentKind";
    static constexpr std::array<std::string_view, 8> kValues {
        "text", "image", "audio", "video", "pdf", "archive", "document", "file"};
};

enum class TransferOpenAction { open, view, play };

template <>
struct EnumNames<TransferOpenAction> {
    static constexpr const char *kTypeName = "TransferOpenAction";
    static constexpr std::array<std::string_view, 3> kValues {"open", "view", "play"};
};

struct TransferContentMetadata {
    TransferContentKind kind = TransferContentKind::file;

    TransferOpenAction preferredOpenAction() const;
    // "Play", "View" or "Open".
    QString openActionLabel() const;

    // The lower-cased text after the last dot of the trimmed name: "archive.tar.gz" gives "gz",
    // ".profile" gives "profile"; a name without a dot or ending in one has none.
    static std::optional<QString> extensionFromFileName(const QString &fileName);
};

// The kind that the MIME type, and failing that the file name's extension, determine;
// `fallback` when neither does.
TransferContentKind inferTransferContentKind(
    TransferContentKind fallback, const QString &fileName, const std::optional<QString> &mimeType);

// The kind named by `name` (trimmed, any case); for a missing or unknown name the inferred kind
// with `file` as the fallback. Never fails: peers may send kinds that this version does not know.
TransferContentKind transferContentKindFromName(const std::optional<QString> &name,
    const QString &fileName, const std::optional<QString> &mimeType);

// The "contentKind" of a record's JSON map, read with transferContentKindFromName from the map's
// "contentKind", "fileName" and "mimeType". A value of the wrong JSON kind is a JsonTypeError.
TransferContentKind transferContentKindFromJson(const Json &object);

} // namespace paxlume
