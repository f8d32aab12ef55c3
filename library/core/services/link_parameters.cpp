/*
 * Turns the query and fragment of a link into a map from names to values. A text is split at "&"
 * and at the first "=" while it is still encoded, and each half is decoded on its own; one half
 * that fails makes the whole text fail. The link-level step reads the query and the fragment as
 * two separate texts, so a failure in one leaves the other's values in place.
 */
#include "core/services/link_parameters.h"

#include <QStringDecoder>

namespace paxlume {

namespace {

int hexValue(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}

} // namespace

std::optional<QString> decodeQueryComponent(QStringView encoded)
{
    // The plus signs go before the escapes are read, so an escaped plus survives: "a+b%2Bc" gives
    // "a b+c".
    const QByteArray raw = encoded.toUtf8().replace('+', ' ');
    QByteArray bytes;
    bytes.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            bytes.append(raw[i]);
            continue;
        }
        // Both digits must exist: "%4" has size 2 and fails at 0 + 2 >= 2, while "%41" gives 4 *
        // 16 + 1 = 65, "A".
        if (i + 2 >= raw.size())
            return std::nullopt;
        const int high = hexValue(raw[i + 1]);
        const int low = hexValue(raw[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.append(char(high * 16 + low));
        i += 2;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QHash<QString, QString>> parseQueryString(const QString &query)
{
    QHash<QString, QString> parameters;
    for (const QStringView part : QStringView(query).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype equals = part.indexOf(QLatin1Char('='));
        const auto name = decodeQueryComponent(equals < 0 ? part : part.left(equals));
        const auto value = equals < 0 ? std::optional<QString>(QString())
                                      : decodeQueryComponent(part.mid(equals + 1));
        if (!name || !value)
            return std::nullopt;
        parameters.insert(*name, *value);
    }
    return parameters;
}

QHash<QString, QString> linkParameters(const QUrl &link)
{
    QHash<QString, QString> parameters
        = parseQueryString(link.query(QUrl::FullyEncoded)).value_or(QHash<QString, QString>());
    const QString fragment = link.fragment(QUrl::FullyEncoded).trimmed();
    if (!fragment.isEmpty()) {
        if (const auto fromFragment = parseQueryString(fragment))
            parameters.insert(*fromFragment);
    }
    return parameters;
}

} // namespace paxlume
