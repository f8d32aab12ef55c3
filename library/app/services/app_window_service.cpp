/*
 * Turns each window request into one call on the host's window channel and folds the outcome into
 * a bool. Both requests go through _invoke, which gives true once the host has answered and turns
 * a missing channel or a platform error into a debug line and false. Other exceptions pass on to
 * the awaiting caller.
 */
#include "app/services/app_window_service.h"

#include "channels/channel_errors.h"
#include "contract/host_channels.h"
#include "core/logging.h"

namespace paxlume {

namespace {

// The explicit qint64 makes the QVariant hold a 64-bit integer; a bare 0 would be stored as an
// int.
QVariantMap atOnce()
{
    return {{window_channel::kDelayMs, qint64 {0}}};
}

} // namespace

LinuxAppWindowService::LinuxAppWindowService(Messenger messenger)
    : _messenger(std::move(messenger))
{
}

QCoro::Task<void> LinuxAppWindowService::initialize() const
{
    co_return;
}

QCoro::Task<bool> LinuxAppWindowService::showMainWindow() const
{
    return _invoke(window_channel::kShowMainWindow, atOnce(),
        QStringLiteral("Native window channel not available; cannot show window."));
}

QCoro::Task<bool> LinuxAppWindowService::terminateApp() const
{
    return _invoke(window_channel::kTerminateApp, QVariant(),
        QStringLiteral("Native window channel not available; cannot terminate app."));
}

QCoro::Task<bool> LinuxAppWindowService::_invoke(
    QString method, QVariant arguments, QString missingLine) const
{
    // A copy: the call may outlive this service.
    const Messenger messenger = _messenger;
    try {
        // The reply's value is dropped, so true means only that the call was answered without an
        // error.
        co_await messenger.invokeMethod(channel::kWindow, method, arguments);
        co_return true;
    } catch (const MissingChannelException &) {
        qCDebug(lcShell).noquote() << QStringLiteral("Paxlume ") + missingLine;
    } catch (const PlatformException &error) {
        qCDebug(lcShell).noquote()
            << QStringLiteral("Paxlume window channel platform error: ") + error.message();
    }
    co_return false;
}

AppWindowService::AppWindowService(Messenger messenger)
    : _platform(std::make_shared<LinuxAppWindowService>(std::move(messenger)))
{
}

} // namespace paxlume
