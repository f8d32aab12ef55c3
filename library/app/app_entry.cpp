/*
 * Builds the application object, starts it in the view and hands its ownership to the caller.
 */
#include "app/app_entry.h"

#include "app/paxlume_application.h"

namespace paxlume {

std::unique_ptr<QObject> appMain(Messenger messenger, QQuickView &view)
{
    auto application = std::make_unique<PaxlumeApplication>(messenger, view);
    application->start();
    return application;
}

} // namespace paxlume
