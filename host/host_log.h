#pragma once

#include <QLoggingCategory>

namespace paxlume::host {

// The host program's log ("paxlume.host"). Lines begin "Paxlume "; channel arguments, replies
// and events never reach it.
Q_DECLARE_LOGGING_CATEGORY(lcHost)

} // namespace paxlume::host
