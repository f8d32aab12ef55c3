#pragma once

// The tray on this desktop: QSystemTrayIcon (StatusNotifierItem or XEmbed) with one QMenu whose
// actions carry their item keys in QAction::data(). The only use of Qt Widgets in the library.

#include "app/services/tray_facility.h"

#include <QObject>

#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace paxlume {

// Fills `menu` with the items, in order: separators, plain actions, and checkable actions with
// their checked state; each action's data() is its item's key.
void buildTrayMenu(QMenu &menu, const QList<TrayMenuItem> &items);

class SystemTrayFacility final : public QObject, public TrayFacility {
    Q_OBJECT

public:
    explicit SystemTrayFacility(QObject *parent = nullptr);
    ~SystemTrayFacility() override;

    void setListener(TrayFacilityListener *listener) override { _listener = listener; }
    QCoro::Task<void> setIcon(QString iconName) override;
    QCoro::Task<void> setToolTip(QString toolTip) override;
    QCoro::Task<void> setMenu(QList<TrayMenuItem> items) override;
    void popUpMenu() override;
    QCoro::Task<void> removeIcon() override;

private:
    TrayFacilityListener *_listener = nullptr;
    std::unique_ptr<QMenu> _menu;
    std::unique_ptr<QSystemTrayIcon> _icon;
};

} // namespace paxlume
