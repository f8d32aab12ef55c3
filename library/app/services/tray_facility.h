#pragma once

// What the tray service needs of the desktop's tray: an icon with a tooltip and one menu of
// normal, checkbox and separator items, and word of icon presses and item clicks. The real one
// is SystemTrayFacility (QSystemTrayIcon); tests use a recording one.

#include <QCoroTask>
#include <QList>
#include <QString>

#include <stdexcept>

namespace paxlume {

struct TrayMenuItem {
    enum class Kind { normal, checkbox, separator };

    Kind kind = Kind::normal;
    // Given back on a click; empty for a separator.
    QString key;
    QString label;
    bool checked = false;

    static TrayMenuItem separator() { return {Kind::separator, {}, {}, false}; }
    friend bool operator==(const TrayMenuItem &, const TrayMenuItem &) = default;
};

class TrayFacilityListener {
public:
    virtual ~TrayFacilityListener() = default;
    // The icon was pressed, with either mouse button.
    virtual void onTrayIconPressed() = 0;
    virtual void onTrayMenuItemClicked(const QString &key) = 0;
};

// The desktop has no tray host (for example GNOME without an indicator extension).
class TrayUnavailableError : public std::runtime_error {
public:
    TrayUnavailableError()
        : std::runtime_error("No system tray is available.")
    {
    }
};

class TrayFacility {
public:
    virtual ~TrayFacility() = default;

    // Null stops the reports.
    virtual void setListener(TrayFacilityListener *listener) = 0;
    // Shows the icon named in the icon theme (the application's icon has a built-in copy).
    // Fails with TrayUnavailableError when there is no tray host.
    virtual QCoro::Task<void> setIcon(QString iconName) = 0;
    virtual QCoro::Task<void> setToolTip(QString toolTip) = 0;
    virtual QCoro::Task<void> setMenu(QList<TrayMenuItem> items) = 0;
    // Opens the menu at the pointer, without raising any window.
    virtual void popUpMenu() = 0;
    virtual QCoro::Task<void> removeIcon() = 0;
};

} // namespace paxlume
