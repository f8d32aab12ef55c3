#pragma once

// The display model of the history section: transfer records grouped into bundles with their
// aggregate values, the timeline's cards, and the text formatters for sizes, speeds and remaining
// times (the sync section writes its sizes with formatHistoryBytes too). Pure functions over
// immutable records: nothing is stored, awaited or can fail.

#include "core/domain/entities/sync_entities.h"

#include <QString>

#include <optional>

namespace paxlume {

// "<n> B" below 1,024 bytes, else KB, MB or GB in steps of 1,024 with one decimal: 1,024 bytes read
// "1.0 KB", 1,048,575 read "1024.0 KB". Always a "." and no digit grouping; an exact binary tie
// rounds away from zero (1,280 bytes read "1.3 KB").
QString formatHistoryBytes(qint64 bytes);

} // namespace paxlume
