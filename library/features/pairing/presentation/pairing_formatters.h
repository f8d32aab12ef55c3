#pragma once

#include "core/domain/entities/sync_entities.h"

#include <QString>

namespace paxlume {

// The time left of a pairing session as "M:SS" (whole seconds, rounded down); "0:00" once it
// has run out.
QString formatPairingSessionRemaining(const PairingSession &session, qint64 nowMs);

} // namespace paxlume
