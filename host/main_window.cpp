#include "host/main_window.h"

#include <QKeyEvent>
#include <QQuickItem>

namespace paxlume::host {

MainWindow::MainWindow()
{
    setTitle(QStringLiteral("Paxlume"));
    // Title, close and minimise buttons; no maximise button, and the size is fixed.
    setFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
        | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    resize(kDashboardWindowSize);
    setMinimumSize(kDashboardWindowSize);
    setMaximumSize(kDashboardWindowSize);
    setResizeMode(QQuickView::SizeRootObjectToView);
}

bool MainWindow::isReady() const
{
    return rootObject() != nullptr || !contentItem()->childItems().isEmpty();
}

bool MainWindow::event(QEvent *event)
{
    if (event->type() == QEvent::Close) {
        event->ignore();
        Q_EMIT closeRequested();
        return true;
    }
    // Ctrl+Q, ahead of the items: without a tray there would be no other way to quit while the
    // window is open.
    if (event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent *>(event)->matches(QKeySequence::Quit)) {
        event->accept();
        Q_EMIT quitRequested();
        return true;
    }
    return QQuickView::event(event);
}

} // namespace paxlume::host
