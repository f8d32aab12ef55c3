/*
 * Defines the logging category that the host's sources write to.
 */
#include "host/host_log.h"

namespace paxlume::host {

Q_LOGGING_CATEGORY(lcHost, "paxlume.host")

} // namespace paxlume::host
