#pragma once

// The root view's own navigation as the screens need it: the dashboard's sections, the pages
// pushed over it, discovery. The root view implements it and attaches it to its QML engine;
// pages' controllers find it through the engine that made them. Beside it, ScreenNavigator opens
// the window's overlays (sheets, dialogs, panels).

#include <QCoroTask>
#include <QString>

#include <optional>

class QObject;

namespace paxlume {

class RootNavigator {
public:
    virtual ~RootNavigator() = default;
    // The navigator exists (its view is built).
    virtual bool hasState() const = 0;
    virtual bool canPop() const = 0;
    virtual void popToFirst() = 0;
    virtual void selectSyncSection() = 0;
    virtual void selectSettingsSection() = 0;
    virtual QCoro::Task<void> refreshDiscovery() = 0;
    // The account page in sign-in mode; completes when it is closed.
    virtual QCoro::Task<void> pushSignInPage(std::optional<QString> email, QString notice) = 0;

    // The navigator of a view's QML engine (given as a QObject), for the pages' controllers;
    // none when none is attached.
    static RootNavigator *of(const QObject *engine);
    // Attaches `navigator` to `engine` (none detaches); the caller keeps it alive meanwhile.
    static void attach(QObject &engine, RootNavigator *navigator);
};

} // namespace paxlume
