#include "features/history/models/history_timeline_item.h"

namespace paxlume {

namespace {

constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = kKiB * 1024;
constexpr qint64 kGiB = kMiB * 1024;

// One decimal, "." whatever the locale, no grouping. QString::number rounds the decimal value of
// the double half away from zero, so 1.25 reads 1.3 (printf's "%.1f" would give 1.2).
QString oneDecimal(double value)
{
    return QString::number(value, 'f', 1);
}

} // namespace

QString formatHistoryBytes(qint64 bytes)
{
    if (bytes < kKiB)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < kMiB)
        return oneDecimal(double(bytes) / double(kKiB)) + QStringLiteral(" KB");
    if (bytes >= kGiB)
        return oneDecimal(double(bytes) / double(kGiB)) + QStringLiteral(" GB");
    return oneDecimal(double(bytes) / double(kMiB)) + QStringLiteral(" MB");
}

} // namespace paxlume
