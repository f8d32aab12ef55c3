/*
 * Produces random identifiers and codes, SHA-256 fingerprints and constant-time comparisons.
 * Random values all draw on the operating system's generator through secureRandom. Hashes come out
 * as lower-case hexadecimal, and a certificate is hashed by its decoded bytes where its text
 * allows that, otherwise as normalised text. The functions keep no state between calls apart from
 * the compiled patterns.
 */
#include "core/services/crypto_utils.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <openssl/crypto.h>

#include <array>
#include <optional>

namespace paxlume {

namespace {

QRandomGenerator &secureRandom()
{
    return *QRandomGenerator::system();
}

template <std::size_t N>
std::array<quint32, (N + 3) / 4> randomWords()
{
    // The generator fills whole 32-bit words, so N is rounded up: 16 bytes take 4 words, 24 take
    // 6, and 5 would take 2, with randomBytes copying only the first 5 bytes.
    std::array<quint32, (N + 3) / 4> words {};
    secureRandom().fillRange(words.data(), words.size());
    return words;
}

template <std::size_t N>
QByteArray randomBytes()
{
    const auto words = randomWords<N>();
    QByteArray bytes(reinterpret_cast<const char *>(words.data()), qsizetype(N));
    return bytes;
}

// A PEM boundary line: "-----BEGIN <label>-----" or "-----END <label>-----".
const QRegularExpression &pemBoundaryPattern()
{
    static const QRegularExpression pattern(QStringLiteral("-----(?:BEGIN |END )[^-]+-----"));
    return pattern;
}

const QRegularExpression &pemWhitespacePattern()
{
    static const QRegularExpression pattern(QStringLiteral("\\s+"));
    return pattern;
}

// Strict Base64 as the fingerprint rule needs it: either alphabet (standard or URL-safe),
// a length that is a multiple of four, and "=" only as one or two fill characters at the end.
// Anything else is a format error, which sends the text down the hash-as-text path.
std::optional<QByteArray> decodeStrictBase64(const QString &text)
{
    // Length is checked with the fill included: "QQ==" passes and decodes to "A", while "QQ" is
    // refused although its data characters are the same.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    qsizetype fill = 0;
    while (fill < text.size() && text.at(text.size() - 1 - fill) == u'=') {
        ++fill;
    }
    // "Q===" has three fill characters and stops here. A "=" further forward, as in "Q=Q=", is not
    // counted as fill and is refused by the loop below.
    if (fill > 2) {
        return std::nullopt;
    }
    QByteArray standard;
    standard.reserve(text.size());
    for (qsizetype i = 0; i < text.size() - fill; ++i) {
        const char16_t c = text.at(i).unicode();
        if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')
            || c == u'+' || c == u'/') {
            standard.append(char(c));
        } else if (c == u'-') {
            standard.append('+');
        } else if (c == u'_') {
            standard.append('/');
        } else {
            return std::nullopt;
        }
    }
    standard.append(fill, '=');
    auto decoded
        = QByteArray::fromBase64Encoding(standard, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return std::nullopt;
    }
    return std::move(decoded.decoded);
}

} // namespace

QString CryptoUtils::eventId()
{
    QByteArray bytes = randomBytes<16>();
    // Sets the version and variant bits of a random (version 4) UUID: byte 6 keeps its low four
    // bits, so 0xAB becomes 0x4B, and byte 8 keeps its low six, so 0xFF becomes 0xBF. The other
    // 122 bits stay random.
    bytes[6] = char((quint8(bytes[6]) & 0x0f) | 0x40);
    bytes[8] = char((quint8(bytes[8]) & 0x3f) | 0x80);
    const QString hex = QString::fromLatin1(bytes.toHex());
    return hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4)
        + u'-' + hex.mid(20, 12);
}

QString CryptoUtils::token()
{
    const QByteArray bytes = randomBytes<24>();
    // 24 bytes divide evenly into groups of three, so the token is 32 URL-safe characters with no
    // "=" at the end.
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding));
}

QString CryptoUtils::pairingCode()
{
    // bounded(900000) gives 0 to 899999, so the code runs from 100000 to 999999: always six
    // digits, with no leading zero to lose.
    return QString::number(100000 + secureRandom().bounded(900000));
}

QString CryptoUtils::sha256Hex(QByteArrayView bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString CryptoUtils::hashText(const QString &text)
{
    return sha256Hex(text.toUtf8());
}

QString CryptoUtils::hashCertificatePem(const QString &pemText)
{
    QString body = pemText;
    // With boundaries and whitespace gone, differently wrapped copies of one certificate give the
    // same DER bytes and so the same hash.
    body.remove(pemBoundaryPattern());
    body.remove(pemWhitespacePattern());
    if (const auto der = decodeStrictBase64(body)) {
        return sha256Hex(*der);
    }
    QString normalised = pemText;
    // Text that does not decode is hashed as text; unifying line ends and trimming keeps a CRLF
    // copy or a trailing newline from changing the result.
    normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return hashText(normalised.trimmed());
}

bool CryptoUtils::constantTimeEquals(QByteArrayView left, QByteArrayView right)
{
    if (left.size() != right.size()) {
        return false;
    }
    // CRYPTO_memcmp takes the same time wherever the first difference lies. It needs equal sizes,
    // hence the check above; empty views skip it, since their data pointers may be null.
    return left.isEmpty() || CRYPTO_memcmp(left.data(), right.data(), size_t(left.size())) == 0;
}

bool CryptoUtils::constantTimeEquals(QStringView left, QStringView right)
{
    // Compares the UTF-16 code units as raw bytes, 12 for a six-character code, so there is no
    // case folding or Unicode normalisation.
    return constantTimeEquals(QByteArrayView(reinterpret_cast<const char *>(left.utf16()),
                                  left.size() * qsizetype(sizeof(char16_t))),
        QByteArrayView(reinterpret_cast<const char *>(right.utf16()),
            right.size() * qsizetype(sizeof(char16_t))));
}

} // namespace paxlume
