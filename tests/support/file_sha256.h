#pragma once

// The SHA-256 of a file's bytes, as tests compare received files with their sources.

#include <QCryptographicHash>
#include <QFile>
#include <QString>

namespace paxlume::test {

// Lowercase hex; empty when the file cannot be read.
inline QString fileSha256(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace paxlume::test
