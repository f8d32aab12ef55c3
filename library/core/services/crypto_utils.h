#pragma once

// Identifiers, pair tokens, pairing codes, text hashes and certificate fingerprints.
// Every random value comes from the operating system's CSPRNG (QRandomGenerator::system()),
// never from a seeded generator.

#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace paxlume {

class CryptoUtils {
public:
    CryptoUtils() = delete;

    // A version 4 UUID: 36 characters, lower-case hexadecimal in the groups 8-4-4-4-12.
    static QString eventId();

    // 24 random bytes in Base64url: always 32 characters, never "+", "/" or "=".
    static QString token();

    // Six decimal digits from "100000" to "999999", uniformly drawn.
    static QString pairingCode();

    // SHA-256 of the text's UTF-8 bytes as 64 lower-case hexadecimal digits.
    static QString hashText(const QString &text);

    // SHA-256 of the bytes as 64 lower-case hexadecimal digits.
    static QString sha256Hex(QByteArrayView bytes);

    // The certificate fingerprint that peers pin: SHA-256 of the DER inside the PEM text.
    // Text whose body is not valid Base64 is hashed as text instead (line breaks normalised to
    // line feeds and the whole trimmed), so this never fails.
    static QString hashCertificatePem(const QString &pemText);

    // Comparison whose time does not depend on where the inputs first differ, for checking
    // received tokens. Inputs of different lengths compare unequal (the length is not secret:
    // every token has the same length).
    static bool constantTimeEquals(QByteArrayView left, QByteArrayView right);
    static bool constantTimeEquals(QStringView left, QStringView right);
};

} // namespace paxlume
