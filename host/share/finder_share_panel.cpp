/*
 * Shows the share panel as a QML view in a frameless window and runs it through one opening and
 * one closing. The controller exposes itself to the QML as "panel", and the QML's choices come
 * back through handleTargetSelection() and handleOpenApp(). The window turns Escape and clicks
 * outside it into dismissRequested, which, like losing activation, leads to closeHostIfNeeded().
 * Closing first plays out on a timer; only then is the window hidden and the owner told through
 * the close callback. The flags `_presented`, `_isClosing` and `_didClose` only move forward, so a
 * controller serves for one showing.
 */
#include "host/share/finder_share_panel.h"

#include "host/host_log.h"
#include "host/window_activation.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QQuickItem>
#include <QUrl>

namespace paxlume::host {

namespace {

// This id has to equal the host part of the two addresses below, and their "theme/" and "file/"
// parts have to match what iconFor() strips off.
const QString kIconProvider = QStringLiteral("paxlumeicon");
const QString kThemeIcons = QStringLiteral("image://paxlumeicon/theme/");
const QString kFileIcons = QStringLiteral("image://paxlumeicon/file/");
const QUrl kPanelSource(QStringLiteral("qrc:/paxlume/host/share/FinderSharePanel.qml"));

// Theme icons by name ("theme/<name>") and the icon of a file's type ("file/<encoded path>"); an
// icon the theme lacks gives an empty image, which the panel leaves out.
class ShareIconProvider final : public QQuickImageProvider {
public:
    ShareIconProvider()
        : QQuickImageProvider(QQuickImageProvider::Pixmap)
    {
    }

    QPixmap requestPixmap(const QString &id, QSize *size, const QSize &requestedSize) override
    {
        // The fallback of 52 x 52 applies when the request carries no valid size.
        const QSize wanted = requestedSize.isValid() ? requestedSize : QSize(52, 52);
        const QIcon icon = iconFor(id);
        QPixmap pixmap = icon.isNull() ? QPixmap() : icon.pixmap(wanted);
        // Reports the size really obtained, which can be smaller than asked because QIcon does not
        // enlarge pixmaps.
        if (size)
            *size = pixmap.size();
        return pixmap;
    }

private:
    static QIcon iconFor(const QString &id)
    {
        if (id.startsWith(u"theme/"))
            return QIcon::fromTheme(id.mid(6));
        if (!id.startsWith(u"file/"))
            return {};
        // The path arrives percent-encoded: "file/%2Ftmp%2Fa.pdf" becomes "/tmp/a.pdf" before its
        // type is looked up.
        const QString name = fileIconName(QUrl::fromPercentEncoding(id.mid(5).toUtf8()));
        return name.isEmpty() ? QIcon() : QIcon::fromTheme(name);
    }

public:
    // The theme's icon for a file's type (a folder's for a folder); empty when it has none.
    static QString fileIconName(const QString &path)
    {
        // Folders are tested first because the lookup below goes by name alone and would give a
        // folder called "a.pdf" a document's icon.
        if (QFileInfo(path).isDir())
            return QIcon::hasThemeIcon(QStringLiteral("folder")) ? QStringLiteral("folder")
                                                                 : QString();
        static const QMimeDatabase database;
        const auto type = database.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
        // The specific icon is preferred to the generic one, so a theme without a PDF icon can
        // still show a general document.
        for (const auto &name : {type.iconName(), type.genericIconName()}) {
            if (QIcon::hasThemeIcon(name))
                return name;
        }
        return {};
    }
};

// The provider's address of a theme icon; empty (no image) when the theme lacks it.
QString themeIconSource(const QString &name)
{
    return QIcon::hasThemeIcon(name) ? kThemeIcons + name : QString();
}

bool isX11()
{
    return QGuiApplication::platformName() == u"xcb";
}

} // namespace

// Case and surrounding spaces do not matter: " iPhone " gives the phone icon. Any other platform,
// an empty one included, gives the plain computer.
QString targetIconName(const QString &platform)
{
    const QString key = platform.trimmed().toLower();
    if (key == u"android" || key == u"ios" || key == u"iphone")
        return QStringLiteral("phone");
    if (key == u"linux")
        return QStringLiteral("computer-laptop");
    return QStringLiteral("computer");
}

// -- FinderSharePanelWindow -----------------------------------------------------------------------

FinderSharePanelWindow::FinderSharePanelWindow()
{
    // A frameless tool window: Qt leaves popup windows out of the application's accessibility
    // tree, so a screen reader could not reach the devices. On X11 it bypasses the window
    // manager (placed exactly beside the pointer) and takes the pointer and keyboard by grabs
    // while shown; Wayland places a popup only against a parent window, which a hidden main
    // window is not.
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    if (isX11())
        setFlags(flags() | Qt::BypassWindowManagerHint | Qt::NoDropShadowWindowHint);
    setColor(Qt::transparent);
    setResizeMode(QQuickView::SizeViewToRootObject);
    setTitle(QStringLiteral("Send with Paxlume"));
}

// The wish is stored before the platform check, since event() reads it to repeat the grabs once
// the window is exposed.
void FinderSharePanelWindow::holdInput(bool hold)
{
    _holdInput = hold;
    if (!isX11())
        return;
    setKeyboardGrabEnabled(hold);
    setMouseGrabEnabled(hold);
}

bool FinderSharePanelWindow::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::Expose: {
        const bool handled = QQuickView::event(event);
        // On X11 a grab fails while the window is not yet viewable, and show() returns before it
        // is. Repeating the grabs on exposure makes up for a first try that came too early.
        if (_holdInput && isExposed())
            holdInput(true);
        return handled;
    }
    case QEvent::KeyPress:
        if (static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
            event->accept();
            Q_EMIT dismissRequested();
            return true;
        }
        break;
    case QEvent::MouseButtonPress: {
        // While the popup holds the pointer, a click anywhere arrives here.
        const auto *mouse = static_cast<QMouseEvent *>(event);
        // Positions are relative to the window, so a click to its left has a negative x, for
        // instance (-5, 40), and closes the panel. Clicks inside go on to the QML.
        if (!QRectF(QPointF(), size()).contains(mouse->position())) {
            event->accept();
            Q_EMIT dismissRequested();
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QQuickView::event(event);
}

// -- FinderSharePopoverController -----------------------------------------------------------------

FinderSharePopoverController::FinderSharePopoverController(FinderShareSummary summary,
    QList<FinderShareTarget> targets, bool isLoadingTargets, FinderShareAnchor anchor,
    SelectTarget onSelectTarget, std::function<void()> onOpenApp, std::function<void()> onClose,
    std::function<ScreenLayout()> screens, QObject *parent)
    : QObject(parent)
    , _summary(std::move(summary))
    , _targets(std::move(targets))
    , _isLoadingTargets(isLoadingTargets)
    , _anchor(anchor)
    , _onSelectTarget(std::move(onSelectTarget))
    , _onOpenApp(std::move(onOpenApp))
    , _onClose(std::move(onClose))
    , _screens(std::move(screens))
    , _panel(std::make_unique<FinderSharePanelWindow>())
{
    _closeTimer.setSingleShot(true);
    _closeTimer.setInterval(kCloseMs);
    connect(&_closeTimer, &QTimer::timeout, this, &FinderSharePopoverController::_finishClosing);
    connect(_panel.get(), &FinderSharePanelWindow::dismissRequested, this,
        &FinderSharePopoverController::closeHostIfNeeded);
    // Switching to another window closes the panel, which is also how it goes away where no
    // pointer grab reports outside clicks. Changes before present() are ignored.
    connect(_panel.get(), &QWindow::activeChanged, this, [this] {
        if (_presented && !_panel->isActive())
            closeHostIfNeeded();
    });

    // The provider and the "panel" property must be in place before setSource(), which loads the
    // QML and evaluates its bindings. The engine takes ownership of the provider.
    _panel->engine()->addImageProvider(kIconProvider, new ShareIconProvider);
    _panel->rootContext()->setContextProperty(QStringLiteral("panel"), this);
    _panel->setSource(kPanelSource);
    // A load failure is only logged; the controller goes on without a root item, and
    // _contentSize() then supplies a fixed height.
    if (_panel->status() != QQuickView::Ready)
        qCWarning(lcHost) << "Paxlume share panel failed to load:" << _panel->errors();
    _rebuildContentView();
}

FinderSharePopoverController::~FinderSharePopoverController()
{
    // Covers destruction while the panel is open, which would otherwise leave the grabs on. Once
    // closing has begun they are already released. The close callback is not run from here.
    if (_presented && !_isClosing)
        _panel->holdInput(false);
}

// A single item gets its own type's icon, and an empty source if the theme lacks one. The path is
// percent-encoded because characters such as "#" or "?" would cut the address short.
QString FinderSharePopoverController::previewSource() const
{
    if (_summary.previewPath && !_summary.previewPath->isEmpty()) {
        const QString name = ShareIconProvider::fileIconName(*_summary.previewPath);
        return name.isEmpty()
            ? QString()
            : kFileIcons + QString::fromLatin1(QUrl::toPercentEncoding(*_summary.previewPath));
    }
    return themeIconSource(QStringLiteral("document-multiple"));
}

QVariantList FinderSharePopoverController::targetRows() const
{
    QVariantList rows;
    for (const auto &target : _targets) {
        // Connected takes precedence over reachable in the label, while `enabled` follows
        // `isReachable` alone, the same condition handleTargetSelection() applies.
        const QString status = target.isConnected ? QStringLiteral("  Connected")
            : target.isReachable                  ? QStringLiteral("  Nearby")
                                                  : QStringLiteral("  Offline");
        const QString tone = target.isConnected ? QStringLiteral("connected")
            : target.isReachable                ? QStringLiteral("nearby")
                                                : QStringLiteral("offline");
        rows.append(QVariantMap {
            {QStringLiteral("deviceId"), target.deviceId},
            {QStringLiteral("displayName"), target.displayName},
            {QStringLiteral("platform"), target.platform},
            {QStringLiteral("enabled"), target.isReachable},
            {QStringLiteral("status"), status},
            {QStringLiteral("tone"), tone},
            {QStringLiteral("icon"), themeIconSource(targetIconName(target.platform))},
        });
    }
    return rows;
}

void FinderSharePopoverController::_rebuildContentView()
{
    // Signalled before polish(), so that the layout pass Qt runs ahead of the next frame works on
    // the new content.
    Q_EMIT contentChanged();
    if (auto *root = _panel->rootObject())
        root->polish();
}

QSizeF FinderSharePopoverController::_contentSize() const
{
    const auto *root = _panel->rootObject();
    if (!root)
        return {kPanelWidth, 100};
    // At least 1, so that content reporting no height does not give an empty window.
    return {kPanelWidth, std::max<double>(root->implicitHeight(), 1)};
}

QPointF FinderSharePopoverController::_originOf(const QRectF &shrunk, double scale) const
{
    // Scaling about o maps the window's top-left corner to o * (1 - scale).
    const QPointF offset = shrunk.topLeft() - _panel->geometry().topLeft();
    // Inverts that mapping, so `scale` must not be 1. With scale 0.9 and an offset of (2.4, 6),
    // the origin is (24, 60).
    return offset / (1 - scale);
}

void FinderSharePopoverController::present(const std::optional<QString> &activationToken)
{
    if (_presented || _isClosing || _didClose)
        return;
    _presented = true;
    const QSizeF size = _contentSize();
    const QPointF origin = panelOriginFor(_anchor, size, _screens());
    const QRectF frame(origin, size);
    _panel->setGeometry(frame.toAlignedRect());
    // Has to follow setGeometry(), because _originOf() measures from the window's current corner.
    _scaleOrigin = _originOf(
        scaledFrame(frame, kOpenScale, _anchor.screenRect, _anchor.preferredEdge), kOpenScale);
    // Sent while `_shown` is still false, so the QML has the scale origin and the starting state
    // before the window appears; the second signal below switches it to the open state.
    Q_EMIT phaseChanged();
    _panel->show();
    if (activationToken)
        activateWithToken(*_panel, *activationToken);
    else
        _panel->requestActivate();
    // The window bypasses the window manager on X11, so it has to bring itself to the front.
    if (isX11())
        _panel->raise();
    _panel->holdInput(true);
    _shown = true;
    Q_EMIT phaseChanged();
}

void FinderSharePopoverController::closeHostIfNeeded()
{
    // Several triggers can arrive for one dismissal, for instance an outside click followed by
    // loss of activation; only the first starts the timer.
    if (_didClose || _isClosing)
        return;
    _isClosing = true;
    // Input is released as the closing starts, so the user has pointer and keyboard back while the
    // panel is still fading from view.
    if (_presented)
        _panel->holdInput(false);
    // Computed afresh from the window's present geometry, since updateTargets() may have resized
    // it after opening.
    _scaleOrigin = _originOf(scaledFrame(QRectF(_panel->geometry()), kCloseScale,
                                 _anchor.screenRect, _anchor.preferredEdge),
        kCloseScale);
    _shown = false;
    Q_EMIT phaseChanged();
    _closeTimer.start();
}

void FinderSharePopoverController::_finishClosing()
{
    if (_didClose)
        return;
    // Set before hiding, so that anything hide() or close() triggers finds the panel already
    // closed. The callback comes last because it may schedule this controller's deletion.
    _didClose = true;
    _panel->hide();
    _panel->close();
    if (_onClose)
        _onClose();
}

void FinderSharePopoverController::updateTargets(const QList<FinderShareTarget> &targets)
{
    // A panel that is still closing accepts new targets; only a closed one ignores them.
    if (_didClose)
        return;
    _targets = targets;
    // An update ends the loading state even when its list is empty.
    _isLoadingTargets = false;
    _rebuildContentView();
    // The panel keeps its place and follows its content's height.
    if (_presented) {
        const QSizeF size = _contentSize();
        _panel->resize(size.toSize());
    }
}

void FinderSharePopoverController::handleTargetSelection(const QString &deviceId)
{
    if (deviceId.isEmpty() || _didClose || _isClosing)
        return;
    // The id is looked up in the current list, which may have changed since the row was drawn.
    // With duplicate ids the first reachable one counts, and the callback runs once.
    for (const auto &target : std::as_const(_targets)) {
        // A device that is not reachable cannot be chosen.
        if (target.deviceId == deviceId && target.isReachable && _onSelectTarget) {
            _onSelectTarget(deviceId);
            return;
        }
    }
}

void FinderSharePopoverController::handleOpenApp()
{
    if (_didClose || _isClosing)
        return;
    // The panel does not close itself here or after a device choice; the owner closes it once its
    // work has succeeded, so a failure can leave it open.
    if (_onOpenApp)
        _onOpenApp();
}

} // namespace paxlume::host
