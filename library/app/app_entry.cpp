#include "app/app_entry.h"

#include "core/async/spawn.h"

#include <QUrl>

namespace paxlume {

namespace {

const QString kWindowChannel = QStringLiteral("paxlume/window");

QCoro::Task<void> presentWindow(Messenger messenger, QVariantMap arguments)
{
    co_await messenger.invokeMethod(kWindowChannel, QStringLiteral("showMainWindow"), arguments);
}

} // namespace

std::unique_ptr<QObject> appMain(Messenger messenger, QQuickView &view)
{
    view.setSource(QUrl(QStringLiteral("qrc:/paxlume/app/placeholder_root.qml")));
    // Until the application keeps a tray of its own, the window is the only way in.
    const QVariantMap atOnce {{QStringLiteral("delayMs"), qint64 {0}}};
    spawn(presentWindow(messenger, atOnce), QStringLiteral("present the main window"));
    return std::make_unique<QObject>();
}

} // namespace paxlume
