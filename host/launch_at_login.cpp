/*
 * Turns starting at login on and off, with an autostart desktop entry as the first choice and a
 * systemd user unit as the fallback. A channel call goes from addMethods() through _changes to
 * setLaunchAtLogin(), and _answer() turns the outcome into the reply. Failures travel as
 * StartupError, except from _setAutostartEntry(), which logs them and returns false so that the
 * unit can be tried. The state lives in the files: isLaunchAtLoginEnabled() looks at them afresh
 * on each call and does not ask systemd.
 */
#include "host/launch_at_login.h"

#include "channels/argument_reader.h"
#include "contract/host_channels.h"
#include "core/async/shared_future.h"
#include "core/async/spawn.h"
#include "host/host_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

namespace paxlume::host {

namespace {

const char *const kBothFailed
    = "Failed to disable startup using both native and LaunchAgent modes.";
const QString kSystemctl = QStringLiteral("systemctl");
const QString kDaemonReload = QStringLiteral("daemon-reload");
const QString kEnable = QStringLiteral("enable");
const QString kDisable = QStringLiteral("disable");

// `systemctl --user <verb> [unit]`.
QStringList systemctlVerb(const QString &verb, const QString &unit = {})
{
    QStringList arguments {QStringLiteral("--user"), verb};
    if (!unit.isEmpty())
        arguments.append(unit);
    return arguments;
}

// WantedBy is what "enable" turns into a link, so the unit starts with the graphical session;
// without it, enabling would have nothing to link. PartOf stops the program when that session
// target stops.
QByteArray unitText(const QString &execArgument)
{
    return QStringLiteral("[Unit]\n"
                          "Description=Paxlume\n"
                          "PartOf=graphical-session.target\n"
                          "After=graphical-session.target\n"
                          "\n"
                          "[Service]\n"
                          "ExecStart=%1\n"
                          "Restart=no\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=graphical-session.target\n")
        .arg(execArgument)
        .toUtf8();
}

void logWarning(const char *what, const std::string &description)
{
    qCWarning(lcHost) << what << description.c_str();
}

// A line break in the path would start a new line, and so a new key, in the entry or the unit. A
// space (0x20) passes; tab, newline and DEL (0x7f) do not.
bool hasControlCharacter(const QString &text)
{
    return std::any_of(text.begin(), text.end(),
        [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

void writeFileAtomically(const QString &path, const QByteArray &content)
{
    const QString folder = QFileInfo(path).absolutePath();
    // mkpath() also succeeds when the folder is already there.
    if (!QDir().mkpath(folder))
        throw StartupError(
            QStringLiteral("Unable to create the folder %1.").arg(folder).toStdString());
    // QSaveFile writes to a temporary file that commit() puts in place of the old one, so a failed
    // write leaves the previous file as it was. A short write counts as a failure too.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit())
        throw StartupError(
            QStringLiteral("Unable to write %1: %2").arg(path, file.errorString()).toStdString());
}

void removeFileIfPresent(const QString &path)
{
    QFile file(path);
    // A file that is not there counts as removed; only a failed removal throws.
    if (file.exists() && !file.remove())
        throw StartupError(
            QStringLiteral("Unable to remove %1: %2").arg(path, file.errorString()).toStdString());
}

// The value of `key` in the [Desktop Entry] group, none when absent.
std::optional<QString> desktopEntryValue(const QByteArray &content, QStringView key)
{
    // Keys before the first group header or in another group, such as the Exec of a desktop
    // action, are passed over.
    bool inMainGroup = false;
    for (const QByteArray &rawLine : content.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.startsWith(u'[')) {
            inMainGroup = line == u"[Desktop Entry]";
            continue;
        }
        if (!inMainGroup || line.startsWith(u'#'))
            continue;
        const qsizetype equals = line.indexOf(u'=');
        // Only the first equals sign splits the line, so "Exec=a=b" gives "a=b". The key must
        // match as a whole, so "Name[de]" is not "Name", and the first match wins.
        if (equals > 0 && QStringView(line).left(equals).trimmed() == key)
            return line.mid(equals + 1).trimmed();
    }
    return std::nullopt;
}

} // namespace

// -- systemctl ------------------------------------------------------------------------------------

QCoro::Task<int> SystemctlRunner::run(QStringList arguments)
{
    // Signals, not QCoro's process helpers: those wait out their whole timeout when the program
    // cannot be started.
    QProcess process;
    // The error text of systemctl goes to the host's own standard error, while its normal output
    // is dropped.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    // Each handler below holds a copy of this and through it completes the future awaited at the
    // end.
    Completer<int> exited;
    const QString command = arguments.join(u' ');
    QObject::connect(&process, &QProcess::errorOccurred, &process,
        [&process, exited, command](QProcess::ProcessError error) {
            // A crash is also followed by finished, which completes the future. A program that
            // failed to start never sends finished, so that case is completed here.
            if (error != QProcess::FailedToStart)
                return;
            qCWarning(lcHost).noquote() << "Paxlume startup: systemctl failed (" << command
                                        << "):" << process.errorString();
            exited.complete(-1);
        });
    QObject::connect(
        &process, &QProcess::finished, &process, [exited](int code, QProcess::ExitStatus status) {
            // Callers see a single number: the exit code, or -1 for a crash, a kill at the
            // deadline or a program that could not be started.
            exited.complete(status == QProcess::NormalExit ? code : -1);
        });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &process, [&process, command] {
        qCWarning(lcHost).noquote()
            << "Paxlume startup: systemctl did not end in time (" << command << ").";
        process.kill(); // finished follows, as a crash
    });
    // The handlers are connected before start(), so even an immediate failure is noticed.
    deadline.start(kTimeout);
    process.start(kSystemctl, arguments);
    // The process and the timer are locals of the coroutine, so they stay alive while it is
    // suspended here.
    const int status = co_await exited.future();
    co_return status;
}

// -- LaunchAtLogin --------------------------------------------------------------------------------

LaunchAtLogin::LaunchAtLogin(Options options)
    : _options(std::move(options))
{
}

LaunchAtLogin::Options LaunchAtLogin::systemOptions()
{
    // GenericConfigLocation is the user's configuration root without an application folder,
    // usually ~/.config. Desktops look for "autostart" under it, and systemd for "systemd/user".
    return {QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation),
        QCoreApplication::applicationFilePath(), std::make_shared<SystemctlRunner>()};
}

QString LaunchAtLogin::autostartEntryPath() const
{
    return _options.configHome + QStringLiteral("/autostart/") + kAutostartFileName;
}

QString LaunchAtLogin::unitPath() const
{
    return _options.configHome + QStringLiteral("/systemd/user/") + kUnitFileName;
}

std::optional<QString> LaunchAtLogin::desktopExecArgument(const QString &path)
{
    if (hasControlCharacter(path))
        return std::nullopt;
    // Exec quoting: the argument in double quotes with `"`, `` ` ``, `$` and `\` escaped by a
    // backslash and `%` doubled; then the key's string escaping doubles every backslash.
    QString quoted = QStringLiteral("\"");
    // The path /opt/a$b becomes "/opt/a\$b" in this loop and "/opt/a\\$b" after the replacement
    // below.
    for (const QChar c : path) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        if (c == u'%')
            quoted += u'%';
        quoted += c;
    }
    quoted += u'"';
    // Runs last and over the whole text, so it also doubles the backslashes added by the loop. One
    // backslash in the path ends up as four.
    return quoted.replace(u'\\', QStringLiteral("\\\\"));
}

std::optional<QString> LaunchAtLogin::systemdExecArgument(const QString &path)
{
    if (hasControlCharacter(path))
        return std::nullopt;
    // Double quotes with C escapes for `"` and `\`; `%` starts a specifier and `$` a variable,
    // both doubled to stand for themselves.
    QString quoted = QStringLiteral("\"");
    // The path /opt/50%/$x becomes "/opt/50%%/$$x". Unlike the desktop entry, the unit needs no
    // second pass over the backslashes.
    for (const QChar c : path) {
        if (c == u'"' || c == u'\\')
            quoted += u'\\';
        else if (c == u'%' || c == u'$')
            quoted += c;
        quoted += c;
    }
    quoted += u'"';
    return quoted;
}

bool LaunchAtLogin::_isAutostartEntryEnabled() const
{
    QFile file(autostartEntryPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // At most 64 KiB are read, which bounds the work on an oversized file; a key beyond that is
    // not seen.
    const QByteArray content = file.read(64 * 1024);
    // An entry can be switched off by either key while its file stays, so the file's existence is
    // not enough. An absent key differs from both texts, so an entry with neither counts as
    // enabled.
    return desktopEntryValue(content, u"Hidden") != u"true"
        && desktopEntryValue(content, u"X-GNOME-Autostart-enabled") != u"false";
}

std::optional<QString> LaunchAtLogin::_autostartEntryExec() const
{
    QFile file(autostartEntryPath());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The value is returned as written, still quoted and escaped, because _setAutostartEntry()
    // compares it with a freshly escaped path.
    return desktopEntryValue(file.read(64 * 1024), u"Exec");
}

bool LaunchAtLogin::isLaunchAtLoginEnabled() const
{
    // The unit counts as enabled by its file alone, which also holds while no user manager is
    // running.
    return _isAutostartEntryEnabled() || QFileInfo::exists(unitPath());
}

bool LaunchAtLogin::_setAutostartEntry(bool enabled)
{
    try {
        if (enabled) {
            // No value means the path holds a control character. The throw is caught below and
            // becomes false, like a failed write.
            const auto exec = desktopExecArgument(_options.executable);
            if (!exec)
                throw StartupError("The program's path cannot be written into a startup entry.");
            // An entry that starts another program (the executable moved) is written anew.
            if (_isAutostartEntryEnabled() && _autostartEntryExec() == *exec)
                return true;
            const QString entry = QStringLiteral("[Desktop Entry]\n"
                                                 "Type=Application\n"
                                                 "Name=Paxlume\n"
                                                 "Comment=Keeps your devices in step\n"
                                                 "Exec=%1\n"
                                                 "Icon=com.torvell.paxlume\n"
                                                 "Terminal=false\n"
                                                 "X-GNOME-Autostart-enabled=true\n")
                                      .arg(*exec);
            // Replaces the whole file, so a "Hidden=true" that had switched the entry off goes
            // with it.
            writeFileAtomically(autostartEntryPath(), entry.toUtf8());
            return true;
        }
        if (QFileInfo::exists(autostartEntryPath()))
            removeFileIfPresent(autostartEntryPath());
        return true;
    } catch (const StartupError &error) {
        qCWarning(lcHost) << "Paxlume startup: autostart entry failed:" << error.what();
        return false;
    }
}

QCoro::Task<int> LaunchAtLogin::_systemctl(QStringList arguments)
{
    // Both are copied before the suspension. This object may be gone when run() ends, and the
    // local copy keeps the runner alive until then.
    const auto alive = _alive.token();
    const auto runner = _options.runner;
    const int status = co_await runner->run(arguments);
    // After the token has died, no member may be touched. The throw unwinds the waiting callers,
    // which would otherwise go on to use this object.
    if (!alive)
        throw StartupError("The startup setting was left unchanged: Paxlume is quitting.");
    co_return status;
}

QCoro::Task<void> LaunchAtLogin::_setWithLaunchAgent(bool enabled)
{
    const QStringList disable = systemctlVerb(kDisable, kUnitFileName);
    if (!enabled) {
        // The status is ignored, so the file is removed even when systemctl fails or cannot be
        // started.
        co_await _systemctl(disable);
        co_await _removeLaunchAgentIfPresent();
        co_return;
    }
    const auto exec = systemdExecArgument(_options.executable);
    if (!exec)
        throw StartupError("The program's path cannot be written into a startup unit.");
    // Written before the reload, which is what makes a running user manager read the new file.
    writeFileAtomically(unitPath(), unitText(*exec));
    // Statuses are not checked: a user manager that is not running still gets the unit at the
    // next login through the file and its enablement link.
    const QStringList reload = systemctlVerb(kDaemonReload);
    const QStringList enable = systemctlVerb(kEnable, kUnitFileName);
    // After a failed reload the unit is disabled and the reload tried once more. The enable below
    // runs whether or not that helped.
    if (co_await _systemctl(reload) != 0) {
        co_await _systemctl(disable);
        co_await _systemctl(reload);
    }
    co_await _systemctl(enable);
}

QCoro::Task<void> LaunchAtLogin::_removeLaunchAgentIfPresent()
{
    // Without a unit file systemctl is not started at all, which spares the usual case, with only
    // a desktop entry, a process.
    if (!QFileInfo::exists(unitPath()))
        co_return;
    // Disabled first, so no enablement link to a missing unit stays behind.
    const QStringList disable = systemctlVerb(kDisable, kUnitFileName);
    co_await _systemctl(disable);
    removeFileIfPresent(unitPath());
}

QCoro::Task<void> LaunchAtLogin::setLaunchAtLogin(bool enabled)
{
    if (enabled) {
        // Once the entry stands, an older unit is removed, or both would start the program at
        // login. The unit is written only when the entry failed.
        if (_setAutostartEntry(true))
            co_await _removeLaunchAgentIfPresent();
        else
            co_await _setWithLaunchAgent(true);
        co_return;
    }
    // Both places are cleared, since either one alone would still start the program. A failure in
    // one is only logged; an error reaches the caller when this is false and the unit's removal
    // throws as well.
    const bool entryHandled = _setAutostartEntry(false);
    std::optional<std::string> agentFailure;
    try {
        co_await _setWithLaunchAgent(false);
    } catch (const StartupError &error) {
        agentFailure = error.what();
    }
    if (agentFailure) {
        logWarning("Paxlume startup: removing the systemd unit failed:", *agentFailure);
        if (!entryHandled)
            throw StartupError(kBothFailed);
    }
}

// The work and the reply are taken by value, so they last until the work ends. No member is used,
// so the reply still goes out when the object has gone in the meantime.
QCoro::Task<void> LaunchAtLogin::_answer(QCoro::Task<void> work, MethodReply reply)
{
    try {
        co_await std::move(work);
        reply.success();
    } catch (const std::exception &error) {
        reply.error(QStringLiteral("startup_error"),
            QStringLiteral("Unable to update startup setting."), QString::fromUtf8(error.what()));
    }
}

void LaunchAtLogin::addMethods(MethodTable &table)
{
    table.add(startup_channel::kSetEnabled, [this](const QVariant &arguments, MethodReply reply) {
        // A missing flag is answered here, before any change is queued.
        const auto enabled = ArgumentReader(arguments).boolean(startup_channel::kEnabled);
        if (!enabled) {
            reply.badArguments(QStringLiteral("Missing enabled flag"));
            return;
        }
        // The token is checked before this is used, in case the object has gone by the time the
        // lambda runs. The flag is copied because the local ends with the handler.
        auto work = _changes.run([this, alive = _alive.token(), value = *enabled] {
            if (!alive)
                throw StartupError("The startup setting was left unchanged: Paxlume is quitting.");
            return setLaunchAtLogin(value);
        });
        spawn(_answer(std::move(work), std::move(reply)), QStringLiteral("startup setting"));
    });
    // Answers at once from the files, without waiting for a change that is still running.
    table.add(startup_channel::kIsEnabled,
        [this](const QVariant &, MethodReply reply) { reply.success(isLaunchAtLoginEnabled()); });
}

} // namespace paxlume::host
