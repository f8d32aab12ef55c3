#pragma once

#include "channels/argument_reader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace paxlume::host {

// A number argument as a whole number: an integer as it is, a double cut towards zero (and held
// within the 64-bit range); missing when absent, not a number or NaN.
inline std::optional<qint64> wholeNumber(const ArgumentReader &reader, const QString &key)
{
    if (const auto integer = reader.integer(key))
        return integer;
    const auto number = reader.number(key);
    if (!number || std::isnan(*number))
        return std::nullopt;
    constexpr double kLimit = 9.2e18;
    return static_cast<qint64>(std::trunc(std::clamp(*number, -kLimit, kLimit)));
}

} // namespace paxlume::host
