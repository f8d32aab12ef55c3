#pragma once

// The "Send with Paxlume" panel: a small dark popup beside the anchor that names what is being
// sent and lists the paired devices. A reachable device sends the selection to it, "Open
// Paxlume" hands it to the main window instead; Escape, a click outside or the panel losing focus
// close it. The controller is shown once: created, presented, closed (with a short animation
// inside the window), then onClose is called exactly once.

#include "host/share/finder_share_anchor.h"

#include <QList>
#include <QObject>
#include <QQuickView>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace paxlume::host {

struct FinderShareSummary {
    QString title;
    QString subtitle;
    std::optional<QString> previewPath;
};

struct FinderShareTarget {
    QString deviceId;
    QString displayName;
    QString platform;
    bool isConnected = false;
    bool isReachable = false;
};

// The theme icon of a platform label: phones, laptops (Linux) and other computers.
QString targetIconName(const QString &platform);

// The panel's window: a frameless popup (on X11 it holds the pointer and keyboard while shown, so
// a click anywhere else reaches it and closes it).
class FinderSharePanelWindow : public QQuickView {
    Q_OBJECT

public:
    FinderSharePanelWindow();

    // While held (X11 only), the pointer and keyboard go to the panel; taken again once the
    // window is on screen, since X refuses a grab for a window that is not yet mapped.
    void holdInput(bool hold);

Q_SIGNALS:
    void dismissRequested();

protected:
    bool event(QEvent *event) override;

private:
    bool _holdInput = false;
};

class FinderSharePopoverController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title NOTIFY contentChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY contentChanged)
    Q_PROPERTY(QString previewSource READ previewSource NOTIFY contentChanged)
    Q_PROPERTY(bool isLoadingTargets READ isLoadingTargets NOTIFY contentChanged)
    Q_PROPERTY(QVariantList targets READ targetRows NOTIFY contentChanged)
    // The animation inside the window: 0 hidden, 1 shown; the scale's origin is where the
    // shrunken frame sits in the window.
    Q_PROPERTY(bool shown READ isShown NOTIFY phaseChanged)
    Q_PROPERTY(double hiddenScale READ hiddenScale NOTIFY phaseChanged)
    Q_PROPERTY(QPointF scaleOrigin READ scaleOrigin NOTIFY phaseChanged)
    Q_PROPERTY(int animationMs READ animationMs NOTIFY phaseChanged)

public:
    static constexpr double kPanelWidth = 380;
    static constexpr double kOpenScale = 0.88;
    static constexpr double kCloseScale = 0.92;
    static constexpr int kOpenMs = 180;
    static constexpr int kCloseMs = 120;

    using SelectTarget = std::function<void(const QString &deviceId)>;

    FinderSharePopoverController(FinderShareSummary summary, QList<FinderShareTarget> targets,
        bool isLoadingTargets, FinderShareAnchor anchor, SelectTarget onSelectTarget,
        std::function<void()> onOpenApp, std::function<void()> onClose,
        std::function<ScreenLayout()> screens = &ScreenLayout::current, QObject *parent = nullptr);
    ~FinderSharePopoverController() override;

    // Places the panel beside the anchor and shows it, growing out of the anchor's side. With the
    // activation token of the start that asked for it, the panel takes the focus with that
    // token, as the main window does (window_activation.h); else with a plain request.
    void present(const std::optional<QString> &activationToken = std::nullopt);
    // Starts closing once; later calls do nothing.
    void closeHostIfNeeded();
    // New targets while the panel is open: the loading state ends and the content is rebuilt.
    void updateTargets(const QList<FinderShareTarget> &targets);

    bool didClose() const { return _didClose; }
    bool isClosing() const { return _isClosing; }
    FinderSharePanelWindow &window() { return *_panel; }
    const FinderShareAnchor &anchor() const { return _anchor; }

    QString title() const { return _summary.title; }
    QString subtitle() const { return _summary.subtitle; }
    QString previewSource() const;
    bool isLoadingTargets() const { return _isLoadingTargets; }
    QVariantList targetRows() const;
    bool isShown() const { return _shown; }
    double hiddenScale() const { return _isClosing ? kCloseScale : kOpenScale; }
    QPointF scaleOrigin() const { return _scaleOrigin; }
    int animationMs() const { return _isClosing ? kCloseMs : kOpenMs; }

    // The buttons of the panel.
    Q_INVOKABLE void handleTargetSelection(const QString &deviceId);
    Q_INVOKABLE void handleOpenApp();

Q_SIGNALS:
    void contentChanged();
    void phaseChanged();

private:
    void _rebuildContentView();
    QSizeF _contentSize() const;
    void _finishClosing();
    QPointF _originOf(const QRectF &shrunk, double scale) const;

    FinderShareSummary _summary;
    QList<FinderShareTarget> _targets;
    bool _isLoadingTargets;
    FinderShareAnchor _anchor;
    SelectTarget _onSelectTarget;
    std::function<void()> _onOpenApp;
    std::function<void()> _onClose;
    std::function<ScreenLayout()> _screens;
    std::unique_ptr<FinderSharePanelWindow> _panel;
    QTimer _closeTimer;
    QPointF _scaleOrigin;
    bool _shown = false;
    bool _presented = false;
    bool _didClose = false;
    bool _isClosing = false;
};

} // namespace paxlume::host
