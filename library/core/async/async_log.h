#pragma once

#include <QLoggingCategory>

namespace paxlume {

// Developer-only failures of the async toolkit (work nobody awaited, posted work that threw).
Q_DECLARE_LOGGING_CATEGORY(lcAsync)

} // namespace paxlume
