// Feeds arbitrary bytes as a peer's file name and relative path (split at the first line break)
// through the name and path sanitising that every received file passes before it touches the
// disk. A safe name is one non-empty component, never "." or "..", without a separator or a
// control character, at most kMaxSafeFileNameBytes in UTF-8 and never cut inside a character;
// a relative path is such names joined with "/". Anything else (a crash, a sanitizer report) is
// a finding.

#include "core/services/transfer/transfer_names.h"

#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace paxlume;

namespace {

void checkName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        std::abort();
    for (const QChar character : name) {
        if (character == QLatin1Char('/') || character == QLatin1Char('\\')
            || character.category() == QChar::Other_Control)
            std::abort();
    }
    const QByteArray utf8 = name.toUtf8();
    if (utf8.size() > kMaxSafeFileNameBytes || QString::fromUtf8(utf8) != name)
        std::abort();
    // The largest suffix still fits a file system's 255 bytes.
    if (formatDuplicateSaveFileName(name, 999).toUtf8().size() > 255)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QString fileName = QString::fromUtf8(newline < 0 ? input : input.left(newline));
    const std::optional<QString> relativePath = newline < 0
        ? std::nullopt
        : std::optional<QString>(QString::fromUtf8(input.mid(newline + 1)));

    checkName(safeFileName(fileName));
    const QString relative = normalizeRelativeTransferPath(relativePath, fileName);
    for (const QString &component : relative.split(QLatin1Char('/')))
        checkName(component);
    // Joined to a folder, it stays below it.
    if (!isPathWithin(QStringLiteral("/root/") + relative, QStringLiteral("/root")))
        std::abort();
    return 0;
}
