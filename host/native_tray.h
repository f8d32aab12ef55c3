#pragma once

// The host's own tray icon and menu, built from the state the library pushes over
// "paxlume/tray"; the chosen item goes back over "paxlume/tray_events". Nothing creates the tray
// but the library's "initialize" or "updateMenu".
//
// The menu is the tray icon's context menu (a StatusNotifierItem host draws it itself; an XEmbed
// tray pops it up on a right click) and a left click pops up the same menu. A choice is acted on
// when its action triggers: Qt may hide the menu before that, and a StatusNotifierItem host never
// shows our QMenu at all. A menu dismissed without a choice sends nothing.

#include "channels/messenger.h"
#include "host/channel_registry.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QSystemTrayIcon;

namespace paxlume::host {

// The menu state of "updateMenu". All six keys are required, with exactly these types.
struct TrayMenuState {
    QString toolTip;
    QString statusLabel;
    QString summaryLabel;
    bool canSendNow = false;
    bool isPaused = false;
    bool startAtLogin = false;

    // None when a key is missing or holds a value of another type (or the arguments are no map).
    static std::optional<TrayMenuState> fromArguments(const QVariant &arguments);
};

class NativeTray : public QObject {
    Q_OBJECT

public:
    // What the tray needs of the rest of the host.
    struct Host {
        std::function<void()> showMainWindow;
        std::function<void()> terminate;
        // The library's listener on "paxlume/tray_events", none when it does not listen.
        std::function<std::optional<EventSink>()> listener;
    };

    static const QString kIconAssetKey;

    // `iconPaths`: where the icon is looked for, in order (appIconResourcePaths() in the
    // program).
    NativeTray(Host host, QStringList iconPaths, QObject *parent = nullptr);
    ~NativeTray() override;

    // "initialize", "updateMenu" and "destroy" of "paxlume/tray".
    void addMethods(MethodTable &table);

    void initializeTrayIfNeeded();
    void rebuildTrayMenu(const TrayMenuState &state);
    void destroyTray();

    // Acts on the item with `key` as the menu's choice.
    void choose(const QString &key);

    QSystemTrayIcon *statusItem() const { return _statusItem.get(); }
    QMenu *menu() const { return _menu.get(); }
    // True when no icon image loaded and the icon shows the text "PXL" instead.
    bool showsTextIcon() const { return _showsTextIcon; }

private:
    void _openMenu();

    Host _host;
    QStringList _iconPaths;
    std::unique_ptr<QSystemTrayIcon> _statusItem;
    std::unique_ptr<QMenu> _menu;
    bool _showsTextIcon = false;
};

} // namespace paxlume::host
