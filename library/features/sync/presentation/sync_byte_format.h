#pragma once

// Stand-in until the history section's formatHistoryBytes is in: steps of 1024, one decimal.

#include <QString>

namespace paxlume {

inline QString syncFormatBytes(qint64 bytes)
{
    constexpr qint64 kKb = 1024;
    constexpr qint64 kMb = kKb * 1024;
    constexpr qint64 kGb = kMb * 1024;
    if (bytes < kKb)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < kMb)
        return QStringLiteral("%1 KB").arg(double(bytes) / kKb, 0, 'f', 1);
    if (bytes >= kGb)
        return QStringLiteral("%1 GB").arg(double(bytes) / kGb, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(double(bytes) / kMb, 0, 'f', 1);
}

} // namespace paxlume
