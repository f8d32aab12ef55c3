#pragma once

// Where the share panel opens: beside the pointer when the user asked moments ago, else in the
// middle of the screen that holds the pointer. All rectangles are in Qt's global coordinates
// (y grows downward).
//
// The file manager's own item positions are not available to another program on Linux, so the
// pointer position recorded when the "Send with Paxlume" request arrived (at most 8 s earlier)
// is the anchor. Wayland gives no global pointer position, and under XWayland the X11 pointer is
// where it last was over an X11 window, not over the file manager: there the fallback is used.

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <functional>
#include <optional>

namespace paxlume::host {

// The side of the anchor the panel opens on.
enum class FinderShareEdge { minX, maxX };

struct FinderShareAnchor {
    QRectF screenRect;
    FinderShareEdge preferredEdge = FinderShareEdge::maxX;
    // The panel is centred on the rectangle rather than opened beside it.
    bool centred = false;

    friend bool operator==(const FinderShareAnchor &, const FinderShareAnchor &) = default;
};

// One screen: its whole frame and the part free of panels and docks.
struct ScreenArea {
    QRectF frame;
    QRectF available;
};

// The screens in the system's order, and the primary one (none without any screen).
struct ScreenLayout {
    QList<ScreenArea> screens;
    std::optional<ScreenArea> primary;

    static ScreenLayout current();
};

// Used when there is no screen at all.
inline constexpr QRectF kNoScreenArea {80, 80, 1200, 800};

// The side with more room on the screen that holds `rect` (max-X on a tie, or without screens).
FinderShareEdge preferredFinderShareEdge(const QRectF &rect, const ScreenLayout &layout);

// Top-left corner of a `panelSize` panel beside `anchor`, 14 points off its side, centred on its
// middle, kept 12 points inside the visible area horizontally and 10 vertically; a panel taller
// than the area keeps its top visible.
QPointF fittedPanelOrigin(const QRectF &anchor, FinderShareEdge edge, const QSizeF &panelSize,
    const ScreenLayout &layout);

// Top-left corner of a `panelSize` panel for `anchor`: beside it (above), or centred on it, kept
// inside the visible area in the same way.
QPointF panelOriginFor(
    const FinderShareAnchor &anchor, const QSizeF &panelSize, const ScreenLayout &layout);

// `frame` shrunk to `scale`, toward the side facing the anchor: the panel grows out of it when
// opening and shrinks back into it when closing.
QRectF scaledFrame(
    const QRectF &frame, double scale, const QRectF &anchorRect, FinderShareEdge edge);

// The middle of the free area of the screen that holds `pointer` (the primary one when none
// does, or without a pointer position), with the panel centred on it. Never a window's place:
// a main window that was never shown has no place on any screen.
FinderShareAnchor fallbackFinderShareAnchor(
    const std::optional<QPointF> &pointer, const ScreenLayout &layout);

// The pointer position of the last "Send with Paxlume" request, used by one panel only.
class ShareContextAnchor {
public:
    static constexpr qint64 kMaxAgeMs = 8000;
    static constexpr double kSide = 48;

    // `nowMs`: a monotonic clock in milliseconds.
    explicit ShareContextAnchor(std::function<qint64()> nowMs = {});

    void record(const QPointF &point);
    // The 48 x 48 square around a point recorded at most `maxAgeMs` ago; taking it clears it.
    // An older point gives none and stays.
    std::optional<FinderShareAnchor> takeRecent(qint64 maxAgeMs, const ScreenLayout &layout);

    // The global pointer position where it says where the user is: X11, but not XWayland
    // (WAYLAND_DISPLAY set) and not Wayland.
    static std::optional<QPointF> pointerPosition();
    // The pointer's last known position, good enough to choose a screen by; none on Wayland.
    static std::optional<QPointF> lastPointerPosition();

private:
    std::function<qint64()> _nowMs;
    std::optional<QPointF> _point;
    qint64 _recordedAtMs = 0;
};

// The anchor of a panel: a recent pointer position, else the fallback.
FinderShareAnchor fixedFinderShareAnchor(
    ShareContextAnchor &recent, const std::optional<QPointF> &pointer, const ScreenLayout &layout);

} // namespace paxlume::host
