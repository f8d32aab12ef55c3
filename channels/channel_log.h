#pragma once

#include <QLoggingCategory>

namespace paxlume {

// Channel and method names only: arguments, replies and events are never logged, they carry
// keys, tokens and clipboard text.
Q_DECLARE_LOGGING_CATEGORY(lcChannels)

} // namespace paxlume
