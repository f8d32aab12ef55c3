/*
 * Builds the tray icon and its menu from channel calls and sends the user's choices back. The icon
 * is created once and kept, while each valid menu state replaces the whole menu, so no item is
 * ever updated in place. An item's key, stored as its action's data, links the two directions:
 * rebuildTrayMenu() wires keyed actions to choose(), which acts through the host callbacks or
 * reports the key to the listener. The icon must exist before a menu is built.
 */
#include "host/native_tray.h"

#include "channels/argument_reader.h"
#include "contract/host_channels.h"
#include "core/async/later.h"
#include "host/host_log.h"
#include "packaging/app_icon.h"

#include <QCursor>
#include <QFont>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace paxlume::host {

namespace {

constexpr int kTextIconSize = 64;

// The icon when the asset cannot be loaded: the letters "PXL".
QIcon textIcon()
{
    QPixmap pixmap(kTextIconSize, kTextIconSize);
    // A new pixmap's contents are undefined until filled, so this must come before painting.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    QFont font = painter.font();
    font.setBold(true);
    // Integer arithmetic, multiplied first: 64 * 3 / 8 gives 24 pixels.
    font.setPixelSize(kTextIconSize * 3 / 8);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("PXL"));
    return QIcon(pixmap);
}

// An empty `key` leaves the action's data unset, which marks the item as a plain label for
// rebuildTrayMenu().
QAction *addItem(QMenu &menu, const QString &title, const QString &key, bool enabled)
{
    auto *action = menu.addAction(title);
    action->setEnabled(enabled);
    if (!key.isEmpty())
        action->setData(key);
    return action;
}

QAction *addCheckItem(QMenu &menu, const QString &title, const QString &key, bool checked)
{
    auto *action = addItem(menu, title, key, true);
    action->setCheckable(true);
    action->setChecked(checked);
    return action;
}

} // namespace

const QString NativeTray::kIconAssetKey = kAppIconName;

std::optional<TrayMenuState> TrayMenuState::fromArguments(const QVariant &arguments)
{
    const ArgumentReader reader(arguments);
    const auto toolTip = reader.string(tray_channel::kToolTip);
    const auto statusLabel = reader.string(tray_channel::kStatusLabel);
    const auto summaryLabel = reader.string(tray_channel::kSummaryLabel);
    const auto canSendNow = reader.boolean(tray_channel::kCanSendNow);
    const auto isPaused = reader.boolean(tray_channel::kIsPaused);
    const auto startAtLogin = reader.boolean(tray_channel::kStartAtLogin);
    // Tests that each value is present, not that it is true: a `canSendNow` of false passes.
    if (!toolTip || !statusLabel || !summaryLabel || !canSendNow || !isPaused || !startAtLogin)
        return std::nullopt;
    // Positional, so the order must match the struct's fields; swapping two of the three booleans
    // would still compile.
    return TrayMenuState {
        *toolTip, *statusLabel, *summaryLabel, *canSendNow, *isPaused, *startAtLogin};
}

NativeTray::NativeTray(Host host, QStringList iconPaths, QObject *parent)
    : QObject(parent)
    , _host(std::move(host))
    , _iconPaths(std::move(iconPaths))
{
}

// Defined here because the header only forward-declares QMenu and QSystemTrayIcon, and the
// unique_ptr members need the complete types to delete them.
NativeTray::~NativeTray() = default;

void NativeTray::addMethods(MethodTable &table)
{
    table.add(tray_channel::kInitialize, [this](const QVariant &, MethodReply reply) {
        initializeTrayIfNeeded();
        reply.success();
    });
    table.add(tray_channel::kUpdateMenu, [this](const QVariant &arguments, MethodReply reply) {
        const auto state = TrayMenuState::fromArguments(arguments);
        // Checked before anything is touched, so a malformed call neither creates a tray nor
        // alters the present menu.
        if (!state) {
            reply.badArguments(QStringLiteral("Missing tray menu state"));
            return;
        }
        initializeTrayIfNeeded();
        rebuildTrayMenu(*state);
        reply.success();
    });
    table.add(tray_channel::kDestroy, [this](const QVariant &, MethodReply reply) {
        destroyTray();
        reply.success();
    });
}

void NativeTray::initializeTrayIfNeeded()
{
    if (_statusItem)
        return;
    _statusItem = std::make_unique<QSystemTrayIcon>();
    // Every size that loads: the tray picks the one that fits its panel.
    QIcon icon;
    for (const auto &path : std::as_const(_iconPaths)) {
        const QPixmap pixmap(path);
        // A path that is missing or cannot be decoded gives a null pixmap and is skipped; one
        // loadable size is enough to avoid the text icon.
        if (!pixmap.isNull())
            icon.addPixmap(pixmap);
    }
    _showsTextIcon = icon.isNull();
    if (_showsTextIcon) {
        qCWarning(lcHost).noquote()
            << QStringLiteral("Paxlume tray: failed to load tray icon asset at key ")
                + kIconAssetKey;
        icon = textIcon();
    }
    _statusItem->setIcon(icon);
    _statusItem->setToolTip(QStringLiteral("Paxlume"));
    connect(_statusItem.get(), &QSystemTrayIcon::activated, this,
        [this](QSystemTrayIcon::ActivationReason reason) {
            // A right click opens the context menu by itself.
            if (reason == QSystemTrayIcon::Trigger)
                _openMenu();
        });
    _statusItem->show();
}

// Needs an existing icon, as `_statusItem` is dereferenced unchecked; the "updateMenu" handler
// initializes it first.
void NativeTray::rebuildTrayMenu(const TrayMenuState &state)
{
    auto menu = std::make_unique<QMenu>();
    addItem(*menu, QStringLiteral("Paxlume"), {}, false);
    addItem(*menu, state.statusLabel, {}, false);
    addItem(*menu, state.summaryLabel, {}, false);
    menu->addSeparator();
    addItem(*menu, QStringLiteral("Open Dashboard"), tray_channel::kOpenDashboardItem, true);
    addItem(*menu, QStringLiteral("Send Current Clipboard"), tray_channel::kSendNowItem,
        state.canSendNow);
    menu->addSeparator();
    addCheckItem(*menu, QStringLiteral("Pause Sync"), tray_channel::kPauseSyncItem, state.isPaused);
    addCheckItem(*menu, QStringLiteral("Start At Login"), tray_channel::kStartAtLoginItem,
        state.startAtLogin);
    menu->addSeparator();
    addItem(*menu, QStringLiteral("Quit"), tray_channel::kQuitItem, true);
    for (auto *action : menu->actions()) {
        const QString key = action->data().toString();
        if (key.isEmpty())
            continue;
        // The key is captured by value, so the handler does not depend on the action's data later.
        connect(action, &QAction::triggered, this, [this, key] { choose(key); });
    }

    _statusItem->setToolTip(state.toolTip);
    // The icon does not own its context menu. It is pointed at the new one before the assignment
    // below deletes the old one.
    _statusItem->setContextMenu(menu.get());
    // Menus change only on a channel call, on a turn of their own: never inside the old menu's
    // signals, so it can go at once.
    _menu = std::move(menu);
}

// Harmless without a tray. A later "initialize" creates a fresh icon, but the menu stays absent
// until the next "updateMenu".
void NativeTray::destroyTray()
{
    if (_statusItem)
        _statusItem->hide();
    _statusItem.reset();
    _menu.reset();
}

void NativeTray::choose(const QString &key)
{
    // Shown at once, listener or not; with a listener the key is sent as well.
    if (key == tray_channel::kOpenDashboardItem)
        _host.showMainWindow();
    if (!_host.listener()) {
        // Without the library listening the host quits by itself; other choices are dropped.
        if (key == tray_channel::kQuitItem)
            _host.terminate();
        return;
    }
    // The event goes out on a later turn, when the tray may be gone or the library may have
    // stopped listening. Hence the QPointer and the second listener() call instead of reusing the
    // first result.
    postLater([self = QPointer(this), key] {
        if (!self)
            return;
        if (const auto listener = self->_host.listener())
            listener->success(QVariantMap {{tray_channel::kKey, key}});
    });
}

void NativeTray::_openMenu()
{
    // Between "initialize" and the first "updateMenu" there is an icon but no menu, so a left
    // click does nothing.
    if (!_statusItem || !_menu)
        return;
    _menu->popup(QCursor::pos());
}

} // namespace paxlume::host
