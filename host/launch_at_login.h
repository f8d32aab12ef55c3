#pragma once

// The host's side of "paxlume/startup": start Paxlume when the user logs in, or not.
//
// The desktop's own way comes first: an XDG autostart entry, ~/.config/autostart/
// com.torvell.paxlume.desktop, counted as enabled while it exists without "Hidden=true" or
// "X-GNOME-Autostart-enabled=false". Where that entry cannot be written, a systemd user unit
// com.torvell.paxlume.autostart.service, wanted by graphical-session.target, takes its place. The
// unit is only enabled, never started now: that would start a second instance.
//
// systemctl runs through an injectable runner, without a shell and without blocking the loop;
// the channel's reply waits for it. Settings changes run one after another.

#include "core/async/alive_guard.h"
#include "core/async/serial_queue.h"
#include "host/channel_registry.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace paxlume::host {

// A failed startup change; what() is the description passed to the library as details.
class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Runs systemctl with `arguments`; its exit status, or -1 when it could not be started,
    // crashed or did not end in time (logged).
    virtual QCoro::Task<int> run(QStringList arguments) = 0;
};

// `systemctl` from PATH, ended after kTimeout.
class SystemctlRunner final : public CommandRunner {
public:
    static constexpr std::chrono::milliseconds kTimeout {15'000};
    QCoro::Task<int> run(QStringList arguments) override;
};

class LaunchAtLogin {
public:
    static inline const QString kAutostartFileName = QStringLiteral("com.torvell.paxlume.desktop");
    static inline const QString kLaunchAgentLabel = QStringLiteral("com.torvell.paxlume.autostart");
    static inline const QString kUnitFileName = kLaunchAgentLabel + QStringLiteral(".service");

    struct Options {
        // $XDG_CONFIG_HOME (or ~/.config): holds autostart/ and systemd/user/.
        QString configHome;
        // The program to start at login: the running executable.
        QString executable;
        std::shared_ptr<CommandRunner> runner;
    };

    explicit LaunchAtLogin(Options options);
    // The user's configuration folder, the running executable and systemctl.
    static Options systemOptions();

    // "setEnabled" and "isEnabled" of "paxlume/startup".
    void addMethods(MethodTable &table);

    // Fails with StartupError.
    QCoro::Task<void> setLaunchAtLogin(bool enabled);
    // Never fails: read anew from the files every time.
    bool isLaunchAtLoginEnabled() const;

    QString autostartEntryPath() const;
    QString unitPath() const;

    // The executable as one argument of an autostart entry's Exec key and of a unit's
    // ExecStart; both run a path with spaces, quotes, `$`, `%` or `\` unchanged. None for a path
    // with control characters, which neither format can hold.
    static std::optional<QString> desktopExecArgument(const QString &path);
    static std::optional<QString> systemdExecArgument(const QString &path);

private:
    bool _isAutostartEntryEnabled() const;
    std::optional<QString> _autostartEntryExec() const;
    // Whether the autostart entry is in the wanted state afterwards (failures logged).
    bool _setAutostartEntry(bool enabled);
    QCoro::Task<void> _setWithLaunchAgent(bool enabled);
    QCoro::Task<void> _removeLaunchAgentIfPresent();
    QCoro::Task<int> _systemctl(QStringList arguments);
    static QCoro::Task<void> _answer(QCoro::Task<void> work, MethodReply reply);

    Options _options;
    SerialQueue _changes;
    AliveGuard _alive;
};

} // namespace paxlume::host
