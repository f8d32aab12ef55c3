/*
 * Drives the Qt tray icon and its menu and passes presses and clicks to the listener. The menu
 * lives as long as the facility and is refilled in place, whereas the icon is created by setIcon
 * and destroyed by removeIcon. Without an icon the menu can still be filled, but popUpMenu does
 * nothing and a tooltip is dropped, so setIcon has to come before setToolTip.
 */
#include "app/services/system_tray_facility.h"

#include "packaging/app_icon.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace paxlume {

void buildTrayMenu(QMenu &menu, const QList<TrayMenuItem> &items)
{
    // Clearing deletes the actions the menu owns, so no QAction pointer from an earlier build may
    // be kept.
    menu.clear();
    for (const TrayMenuItem &item : items) {
        if (item.kind == TrayMenuItem::Kind::separator) {
            menu.addSeparator();
            continue;
        }
        QAction *action = menu.addAction(item.label);
        action->setData(item.key);
        if (item.kind == TrayMenuItem::Kind::checkbox) {
            action->setCheckable(true);
            action->setChecked(item.checked);
        }
    }
}

SystemTrayFacility::SystemTrayFacility(QObject *parent)
    : QObject(parent)
    , _menu(std::make_unique<QMenu>())
{
    // Clicks are reported after the menu has closed, so that a handler may replace the menu.
    connect(_menu.get(), &QMenu::triggered, this, [this](QAction *action) {
        // The key is copied out now, because a rebuild of the menu could delete the action before
        // the queued call runs.
        const QString key = action->data().toString();
        QMetaObject::invokeMethod(
            this,
            [this, key] {
                // Checked on delivery, since the listener may have been cleared after the click
                // was queued.
                if (_listener)
                    _listener->onTrayMenuItemClicked(key);
            },
            Qt::QueuedConnection);
    });
}

SystemTrayFacility::~SystemTrayFacility() = default;

QCoro::Task<void> SystemTrayFacility::setIcon(QString iconName)
{
    // Tested on each call, also when an icon exists; on failure the current icon stays as it was.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        throw TrayUnavailableError();
    if (!_icon) {
        _icon = std::make_unique<QSystemTrayIcon>();
        // The icon does not take ownership of the menu. As _icon is declared after _menu, it is
        // destroyed first and never points to a deleted menu.
        _icon->setContextMenu(_menu.get());
        // The right button opens the context menu by itself; the left one asks for it here.
        connect(_icon.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger && _listener)
                    _listener->onTrayIconPressed();
            });
    }
    _icon->setIcon(iconName == kAppIconName ? appIcon() : QIcon::fromTheme(iconName));
    _icon->show();
    co_return;
}

QCoro::Task<void> SystemTrayFacility::setToolTip(QString toolTip)
{
    if (_icon)
        _icon->setToolTip(toolTip);
    co_return;
}

QCoro::Task<void> SystemTrayFacility::setMenu(QList<TrayMenuItem> items)
{
    buildTrayMenu(*_menu, items);
    co_return;
}

void SystemTrayFacility::popUpMenu()
{
    if (_icon && !_menu->isVisible())
        _menu->popup(QCursor::pos());
}

QCoro::Task<void> SystemTrayFacility::removeIcon()
{
    if (_icon) {
        _icon->hide();
        _icon.reset();
    }
    co_return;
}

} // namespace paxlume
