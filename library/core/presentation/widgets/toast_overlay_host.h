#pragma once

// The root view's place for toasts: while toasts exist it keeps a ToastOverlay in the window's
// overlay layer (above every page and popup), and none otherwise, so that with no toasts every
// pointer event reaches the window below untouched.

#include "core/presentation/widgets/app_notification.h"

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace paxlume {

class ToastOverlayHost : public QQuickItem, public ToastOverlayHosting {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit ToastOverlayHost(QQuickItem *parent = nullptr);
    ~ToastOverlayHost() override;

    bool insertOverlay() override;
    void removeOverlay() override;

    // The overlay while it exists (for tests).
    QQuickItem *overlay() const { return _overlay; }

protected:
    void componentComplete() override;

private:
    QPointer<QQuickItem> _overlay;
};

} // namespace paxlume
