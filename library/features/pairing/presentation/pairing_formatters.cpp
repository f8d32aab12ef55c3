#include "features/pairing/presentation/pairing_formatters.h"

namespace paxlume {

QString formatPairingSessionRemaining(const PairingSession &session, qint64 nowMs)
{
    // Compared before subtracting: an expiry from a peer may be any number.
    const qint64 remainingMs
        = session.expiresAtMs <= nowMs ? 0 : qint64(quint64(session.expiresAtMs) - quint64(nowMs));
    const qint64 minutes = remainingMs / 60'000;
    const qint64 seconds = (remainingMs % 60'000) / 1'000;
    return QStringLiteral("%1:%2").arg(minutes).arg(seconds, 2, 10, QLatin1Char('0'));
}

} // namespace paxlume
