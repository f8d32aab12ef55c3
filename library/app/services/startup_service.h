#pragma once

// Launch at login, switched through the host's "paxlume/startup" channel (the host writes or
// removes the XDG autostart entry). Callers drive the channel first and store the setting only
// when this gave true.

#include "channels/messenger.h"

#include <QCoroTask>

namespace paxlume {

class StartupService {
public:
    explicit StartupService(Messenger messenger);

    // True when the host answered. A missing channel or an error of the host gives false, with a
    // diagnostics record and a debug line; any other failure reaches the caller.
    QCoro::Task<bool> configureLaunchAtStartup(bool enabled) const;

private:
    Messenger _messenger;
};

} // namespace paxlume
