#pragma once

// The entry of the application library. The host calls it once, on the loop thread, after it
// has created every host channel and before its main window is first shown.

#include "channels/messenger.h"

#include <QObject>
#include <QQuickView>

#include <memory>

namespace paxlume {

// Starts the application in `view` (its QML engine and the host's main window), talking to the
// host over `messenger`. Gives the object that owns everything the application made; the host
// destroys it before the view and before the QApplication, and nothing of the application runs
// after that.
std::unique_ptr<QObject> appMain(Messenger messenger, QQuickView &view);

} // namespace paxlume
