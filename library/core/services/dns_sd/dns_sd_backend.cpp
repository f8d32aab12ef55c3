/*
 * Turns raw TXT strings into key/value entries and looks up a value by key. The parser cuts each
 * string before splitting it, so the byte limit covers key, "=" and value together.
 */
#include "core/services/dns_sd/dns_sd_backend.h"

namespace paxlume {

std::optional<QString> DnsSdService::txtValue(QStringView key) const
{
    for (const auto &entry : txt) {
        if (entry.key.compare(key, Qt::CaseInsensitive) == 0)
            return entry.value;
    }
    return std::nullopt;
}

QList<DnsSdTxtEntry> parseDnsSdTxtStrings(const QList<QByteArray> &strings)
{
    QList<DnsSdTxtEntry> entries;
    for (const QByteArray &string : strings) {
        const QByteArray raw = truncateUtf8(string, kDnsTxtStringMaxBytes);
        const qsizetype equals = raw.indexOf('=');
        const QByteArray key = equals < 0 ? raw : raw.left(equals);
        if (key.isEmpty())
            continue;
        entries.append({QString::fromUtf8(key),
            equals < 0 ? QString() : QString::fromUtf8(raw.mid(equals + 1))});
    }
    return entries;
}

QByteArray truncateUtf8(const QByteArray &utf8, qsizetype maxBytes)
{
    if (maxBytes <= 0)
        return {};
    if (utf8.size() <= maxBytes)
        return utf8;
    // The size exceeds maxBytes here, so the byte at index cut exists and is the first one
    // dropped. For bytes C3 A9 with maxBytes 1, at(1) is A9, cut falls to 0 and the result is
    // empty.
    qsizetype cut = maxBytes;
    // Step back over continuation bytes (10xxxxxx) so the cut lands before a lead byte.
    while (cut > 0 && (quint8(utf8.at(cut)) & 0xC0) == 0x80)
        --cut;
    return utf8.left(cut);
}

QByteArray truncateUtf8(const QString &text, qsizetype maxBytes)
{
    return truncateUtf8(text.toUtf8(), maxBytes);
}

} // namespace paxlume
