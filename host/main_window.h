#pragma once

// The host's single main window: a fixed 450 x 700 view that the application library fills.
// It starts hidden and is never closed: a close (the title bar's button, the window manager,
// Alt+F4) is refused and reported, and the host hides the window, so the same window and its QML
// state come back when it is shown again.

#include <QQuickView>
#include <QSize>

namespace paxlume::host {

class MainWindow : public QQuickView {
    Q_OBJECT

public:
    static constexpr QSize kDashboardWindowSize {450, 700};

    MainWindow();

    // True once the library's root item is in the view.
    bool isReady() const;

Q_SIGNALS:
    // The user asked to close the window; it stays open until someone hides it.
    void closeRequested();
    // Ctrl+Q in the window.
    void quitRequested();

protected:
    bool event(QEvent *event) override;
};

} // namespace paxlume::host
