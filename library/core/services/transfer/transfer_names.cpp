#include "core/services/transfer/transfer_names.h"

#include <QDir>
#include <QStringList>

namespace paxlume {

namespace {

const QString kFallbackName = QStringLiteral("shared-file");

bool isUnsafeCharacter(QChar character)
{
    switch (character.unicode()) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
        return true;
    default:
        // C0 and C1 control characters, NUL and DEL included.
        return character.category() == QChar::Other_Control;
    }
}

// Where the extension of a name begins: its last dot, unless that is the first or the last
// character (".profile", "notes."); -1 when it has none.
qsizetype extensionStart(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 && dot < name.size() - 1 ? dot : -1;
}

qsizetype utf8Length(QStringView text)
{
    return text.toUtf8().size();
}

// The longest head of `text` that takes at most `maxBytes` in UTF-8, cut between code points.
QString utf8Head(const QString &text, qsizetype maxBytes)
{
    qsizetype bytes = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        const bool pair = text.at(end).isHighSurrogate() && end + 1 < text.size()
            && text.at(end + 1).isLowSurrogate();
        const qsizetype units = pair ? 2 : 1;
        const qsizetype size = utf8Length(QStringView(text).mid(end, units));
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        end += units;
    }
    return text.left(end);
}

// Cuts a name to kMaxSafeFileNameBytes, keeping its extension when that leaves room for at
// least as much of the stem.
QString capName(const QString &name)
{
    if (utf8Length(name) <= kMaxSafeFileNameBytes)
        return name;
    const qsizetype dot = extensionStart(name);
    const QString extension = dot < 0 ? QString() : name.mid(dot);
    const qsizetype extensionBytes = utf8Length(extension);
    if (extension.isEmpty() || extensionBytes > kMaxSafeFileNameBytes / 2)
        return utf8Head(name, kMaxSafeFileNameBytes);
    return utf8Head(name.left(dot), kMaxSafeFileNameBytes - extensionBytes) + extension;
}

} // namespace

QString safeFileName(const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || trimmed == QLatin1String(".") || trimmed == QLatin1String(".."))
        return kFallbackName;
    QString safe = trimmed;
    for (QChar &character : safe) {
        if (isUnsafeCharacter(character))
            character = QLatin1Char('_');
    }
    return capName(safe);
}

QString safeFolderName(const QString &folderPath)
{
    const QString cleaned = QDir::cleanPath(folderPath.trimmed());
    return safeFileName(cleaned.section(QLatin1Char('/'), -1));
}

QString normalizeRelativeTransferPath(
    const std::optional<QString> &relativePath, const QString &fileName)
{
    const QString trimmed = relativePath.value_or(QString()).trimmed();
    QStringList parts;
    if (!trimmed.isEmpty()) {
        // A leading "/" is a component of its own, which becomes "_": an absolute path stays
        // below the folder it is joined to.
        if (trimmed.startsWith(QLatin1Char('/')))
            parts.append(safeFileName(QStringLiteral("/")));
        const QStringList components = trimmed.split(QLatin1Char('/'));
        for (const QString &raw : components) {
            const QString component = raw.trimmed();
            if (component.isEmpty() || component == QLatin1String(".")
                || component == QLatin1String(".."))
                continue;
            parts.append(safeFileName(component));
        }
    }
    if (parts.isEmpty())
        return safeFileName(fileName);
    return parts.join(QLatin1Char('/'));
}

std::optional<QString> safeRelativeTransferPath(
    const std::optional<QString> &relativePath, const QString &fileName)
{
    QString normalized = normalizeRelativeTransferPath(relativePath, fileName);
    if (normalized.isEmpty())
        return std::nullopt;
    return normalized;
}

QString formatDuplicateSaveFileName(const QString &name, int number)
{
    const QString trimmed = name.trimmed();
    const QString suffix = QStringLiteral("(%1)").arg(number);
    const qsizetype dot = extensionStart(trimmed);
    if (dot < 0)
        return trimmed + suffix;
    return trimmed.left(dot) + suffix + trimmed.mid(dot);
}

bool isPathWithin(const QString &path, const QString &root)
{
    if (path.isEmpty() || root.isEmpty())
        return false;
    QString candidate = path;
    candidate.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString base = root;
    base.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (candidate == base)
        return true;
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return candidate.startsWith(base);
}

} // namespace paxlume
