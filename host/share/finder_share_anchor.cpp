/*
 * Turns a pointer position and a snapshot of the screens into a place for the share panel. The
 * anchor is chosen first: fixedFinderShareAnchor() consumes the recorded point if it is fresh
 * enough, and otherwise builds a centred rectangle in the middle of a screen. panelOriginFor()
 * then turns that anchor and the panel's size into a top-left corner, and scaledFrame() gives the
 * smaller frame for opening and closing. These geometry functions take the layout as an argument
 * and keep no state; the recorded point and its time live in ShareContextAnchor.
 */
#include "host/share/finder_share_anchor.h"

#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace paxlume::host {

namespace {

constexpr double kSideGap = 14;
constexpr double kHorizontalMargin = 12;
constexpr double kVerticalMargin = 10;
constexpr QSizeF kFallbackSize {80, 36};

// The screen that holds `rect`: the first whose frame meets it or holds its centre, else the
// primary one.
std::optional<ScreenArea> screenHolding(const QRectF &rect, const ScreenLayout &layout)
{
    // An empty rectangle intersects nothing in Qt, so the centre test is what finds its screen.
    for (const auto &screen : layout.screens) {
        if (screen.frame.intersects(rect) || screen.frame.contains(rect.center()))
            return screen;
    }
    return layout.primary;
}

// An anchor that spans two screens gets the free area of whichever comes first in the list, not of
// the one holding its larger part.
QRectF visibleAreaFor(const QRectF &anchor, const ScreenLayout &layout)
{
    for (const auto &screen : layout.screens) {
        if (screen.frame.intersects(anchor))
            return screen.available;
    }
    return layout.primary ? layout.primary->available : kNoScreenArea;
}

qint64 monotonicNowMs()
{
    // Started by the first call, which therefore reads about 0; readings are only good for
    // comparing with each other.
    static QElapsedTimer timer;
    if (!timer.isValid())
        timer.start();
    return timer.elapsed();
}

} // namespace

ScreenLayout ScreenLayout::current()
{
    ScreenLayout layout;
    for (const auto *screen : QGuiApplication::screens())
        layout.screens.append({screen->geometry(), screen->availableGeometry()});
    if (const auto *primary = QGuiApplication::primaryScreen())
        layout.primary = ScreenArea {primary->geometry(), primary->availableGeometry()};
    return layout;
}

FinderShareEdge preferredFinderShareEdge(const QRectF &rect, const ScreenLayout &layout)
{
    const auto screen = screenHolding(rect, layout);
    if (!screen)
        return FinderShareEdge::maxX;
    // With a free area from 0 to 1920 and a rectangle from 1000 to 1048, 872 are left on the right
    // and 1000 on the left, so the result is minX.
    const double roomRight = screen->available.right() - rect.right();
    const double roomLeft = rect.left() - screen->available.left();
    return roomRight >= roomLeft ? FinderShareEdge::maxX : FinderShareEdge::minX;
}

QPointF fittedPanelOrigin(
    const QRectF &anchor, FinderShareEdge edge, const QSizeF &panelSize, const ScreenLayout &layout)
{
    const QRectF area = visibleAreaFor(anchor, layout);
    const double w = panelSize.width();
    const double h = panelSize.height();
    // The edge is not switched when the panel does not fit; the panel slides back over the anchor
    // instead. For an area from 0 to 1920, an anchor ending at 1900 and a width of 300, maxX gives
    // 1914, which is cut to 1920 - 300 - 12 = 1608.
    double x
        = edge == FinderShareEdge::minX ? anchor.left() - w - kSideGap : anchor.right() + kSideGap;
    double y = anchor.center().y() - h / 2;
    // A panel wider than the area ends at its right margin.
    x = std::min(
        std::max(x, area.left() + kHorizontalMargin), area.right() - w - kHorizontalMargin);
    // A panel taller than the area starts at its top margin: its header stays on screen.
    y = std::max(std::min(y, area.bottom() - h - kVerticalMargin), area.top() + kVerticalMargin);
    return {x, y};
}

QPointF panelOriginFor(
    const FinderShareAnchor &anchor, const QSizeF &panelSize, const ScreenLayout &layout)
{
    if (!anchor.centred)
        return fittedPanelOrigin(anchor.screenRect, anchor.preferredEdge, panelSize, layout);
    const QRectF area = visibleAreaFor(anchor.screenRect, layout);
    const QPointF centre = anchor.screenRect.center();
    const double x
        = std::min(std::max(centre.x() - panelSize.width() / 2, area.left() + kHorizontalMargin),
            area.right() - panelSize.width() - kHorizontalMargin);
    const double y = std::max(std::min(centre.y() - panelSize.height() / 2,
                                  area.bottom() - panelSize.height() - kVerticalMargin),
        area.top() + kVerticalMargin);
    return {x, y};
}

QRectF scaledFrame(
    const QRectF &frame, double scale, const QRectF &anchorRect, FinderShareEdge edge)
{
    const double w = frame.width() * scale;
    const double h = frame.height() * scale;
    // For a frame 300 wide at left 100 and scale 0.9, 30 is lost: maxX moves the left side to
    // 102.4, while minX keeps the right side at 400.
    const double x = edge != FinderShareEdge::minX ? frame.left() + (frame.width() - w) * 0.08
                                                   : frame.right() - w;
    // Centred on the anchor, lifted by a fifth of the height it lost.
    const double y = anchorRect.center().y() - h / 2 - (frame.height() - h) * 0.2;
    return {x, y, w, h};
}

FinderShareAnchor fallbackFinderShareAnchor(
    const std::optional<QPointF> &pointer, const ScreenLayout &layout)
{
    QRectF area = layout.primary ? layout.primary->available : kNoScreenArea;
    if (pointer) {
        for (const auto &screen : layout.screens) {
            if (screen.frame.contains(*pointer)) {
                area = screen.available;
                break;
            }
        }
    }
    const QPointF origin {area.center().x() - kFallbackSize.width() / 2,
        area.center().y() - kFallbackSize.height() / 2};
    // With `centred` set, panelOriginFor() works from the rectangle's centre and ignores the edge;
    // scaledFrame() still uses the edge.
    return {QRectF(origin, kFallbackSize), FinderShareEdge::maxX, true};
}

// -- ShareContextAnchor ---------------------------------------------------------------------------

ShareContextAnchor::ShareContextAnchor(std::function<qint64()> nowMs)
    : _nowMs(nowMs ? std::move(nowMs) : std::function<qint64()>(&monotonicNowMs))
{
}

void ShareContextAnchor::record(const QPointF &point)
{
    _point = point;
    _recordedAtMs = _nowMs();
}

std::optional<FinderShareAnchor> ShareContextAnchor::takeRecent(
    qint64 maxAgeMs, const ScreenLayout &layout)
{
    if (!_point)
        return std::nullopt;
    // An age of exactly `maxAgeMs` still counts: with 8000, a point 8000 ms old is taken and one
    // 8001 ms old is not.
    if (_nowMs() - _recordedAtMs > maxAgeMs)
        return std::nullopt;
    const QRectF square(_point->x() - kSide / 2, _point->y() - kSide / 2, kSide, kSide);
    _point.reset();
    return FinderShareAnchor {square, preferredFinderShareEdge(square, layout)};
}

std::optional<QPointF> ShareContextAnchor::pointerPosition()
{
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return std::nullopt;
    return lastPointerPosition();
}

std::optional<QPointF> ShareContextAnchor::lastPointerPosition()
{
    if (QGuiApplication::platformName() != u"xcb")
        return std::nullopt;
    return QPointF(QCursor::pos());
}

FinderShareAnchor fixedFinderShareAnchor(
    ShareContextAnchor &recent, const std::optional<QPointF> &pointer, const ScreenLayout &layout)
{
    // Taking the point clears it, so a second panel opened right after gets the centred anchor
    // unless a new point was recorded.
    if (auto anchor = recent.takeRecent(ShareContextAnchor::kMaxAgeMs, layout))
        return *anchor;
    return fallbackFinderShareAnchor(pointer, layout);
}

} // namespace paxlume::host
