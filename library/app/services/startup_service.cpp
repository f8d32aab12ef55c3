/*
 * Asks the host to switch launch at login and reports as a bool whether it answered. The two
 * expected failures, a missing channel and a platform error, each leave a diagnostics record and a
 * debug line before false is returned. Nothing is retried or stored here, so keeping the setting
 * in step is up to the caller.
 */
#include "app/services/startup_service.h"

#include "channels/channel_errors.h"
#include "contract/host_channels.h"
#include "core/logging.h"
#include "core/services/diagnostics/app_diagnostics.h"

#include <exception>

namespace paxlume {

namespace {

// Recorded as an event at warning level, unlike a platform error, which is recorded as an error
// together with its exception.
void recordMissingChannel()
{
    EventOptions options;
    options.level = QStringLiteral("warning");
    options.context = {{QStringLiteral("operation"), QStringLiteral("set_enabled")}};
    AppDiagnostics::recordEvent(QStringLiteral("startup_channel_missing"),
        QStringLiteral("Startup channel plugin was not available."), options);
    qCDebug(lcShell).noquote() << QStringLiteral(
        "Paxlume Native startup channel not available; skipping startup toggle.");
}

void recordPlatformError(std::exception_ptr failure, const PlatformException &error, bool enabled)
{
    ErrorOptions options;
    options.context = {{QStringLiteral("enabled"), enabled}};
    AppDiagnostics::recordError(failure, QStringLiteral("startup_toggle_failed"),
        QStringLiteral("Launch-at-startup configuration failed."), options);
    qCDebug(lcShell).noquote() << QStringLiteral("Paxlume startup channel platform error: ")
            + error.message();
}

QVariantMap enabledArgument(bool enabled)
{
    return {{startup_channel::kEnabled, enabled}};
}

} // namespace

StartupService::StartupService(Messenger messenger)
    : _messenger(std::move(messenger))
{
}

QCoro::Task<bool> StartupService::configureLaunchAtStartup(bool enabled) const
{
    // Held in the coroutine's frame, so the pending call does not need this service to stay alive.
    const Messenger messenger = _messenger;
    const QVariantMap arguments = enabledArgument(enabled);
    try {
        co_await messenger.invokeMethod(channel::kStartup, startup_channel::kSetEnabled, arguments);
        co_return true;
    } catch (const MissingChannelException &) {
        recordMissingChannel();
    } catch (const PlatformException &error) {
        // The exception pointer is taken inside the handler, since std::current_exception gives
        // null once the handler has been left.
        recordPlatformError(std::current_exception(), error, enabled);
    }
    co_return false;
}

} // namespace paxlume
