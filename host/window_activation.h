#pragma once

// Raising the main window for another start of the program. Desktops keep a window that asks
// for focus by itself from taking it (focus-stealing prevention); the launch of that other start
// carries a token that proves the user asked (XDG_ACTIVATION_TOKEN from a Wayland compositor,
// DESKTOP_STARTUP_ID from an X11 launcher), which the other start hands to the running one over
// the single-instance socket, and which the running one raises its window with.

#include <QProcessEnvironment>
#include <QString>

#include <algorithm>
#include <optional>

class QWindow;

namespace paxlume::host {

// The token of a launch, from its environment: XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID.
// None when neither is set or the value is not a plausible token (printable ASCII without
// spaces, at most kMaxActivationTokenLength characters).
std::optional<QString> launchActivationToken(const QProcessEnvironment &environment);
inline constexpr qsizetype kMaxActivationTokenLength = 512;
inline bool isPlausibleActivationToken(const QString &token)
{
    if (token.isEmpty() || token.size() > kMaxActivationTokenLength)
        return false;
    return std::all_of(token.begin(), token.end(),
        [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; });
}

// The X11 user time a startup id carries ("..._TIME<milliseconds>"), or none.
std::optional<quint32> startupIdTimestamp(const QString &token);

// Activates the shown `window` with `token`. On Wayland Qt's xdg-activation takes the token from
// XDG_ACTIVATION_TOKEN when the window asks for activation. On X11 the window gets the token as
// its _NET_STARTUP_ID, the window manager is asked to activate it at the time the token carries,
// and the launch's startup notification is ended. Elsewhere a plain activation request.
void activateWithToken(QWindow &window, const QString &token);

} // namespace paxlume::host
