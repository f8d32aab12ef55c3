#pragma once

// The base of the per-page controllers: the C++ half of a page for flows that await something
// and then act only if the page is still there (show a toast, open the next sheet). A page
// creates its controller in QML and destroys it with itself; the controller's AliveGuard makes
// every continuation after a co_await a no-op once the page is gone.
//
//     class SyncPageController : public PageController {
//         Q_OBJECT
//         QML_ELEMENT
//     public:
//         Q_INVOKABLE void sendFiles() { start(_sendFiles(aliveToken()), u"send files"_qs); }
//     private:
//         QCoro::Task<void> _sendFiles(AliveGuard::Token alive)
//         {
//             const auto paths = co_await navigator()->pickFiles({});
//             if (!alive) co_return;            // the page is gone: touch nothing
//             ...
//         }
//     };
//
// Every action started from QML goes through start()/startReporting(), which run it with
// spawn(): a failure is never lost; it goes to the spawn failure reporter (diagnostics) and, while
// the page exists, to actionFailed.

#include "core/async/alive_guard.h"
#include "core/async/spawn.h"

#include <QCoroTask>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <functional>
#include <optional>

namespace paxlume {

class ScreenNavigator;

class PageController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ANONYMOUS
    Q_PROPERTY(int runningActions READ runningActions NOTIFY runningActionsChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY runningActionsChanged)

public:
    explicit PageController(QObject *parent = nullptr);
    ~PageController() override;

    // Dead once the controller is destroyed or disposed.
    AliveGuard::Token aliveToken() const { return _alive.token(); }
    bool isDisposed() const { return _alive.isDisposed(); }
    // The page is going (before its destruction): no continuation runs from now on.
    Q_INVOKABLE void dispose();

    int runningActions() const { return _running; }
    bool busy() const { return _running > 0; }

    // The navigator of the engine that created this controller; none when none is registered
    // ("root navigator unavailable") or the controller was not made by QML.
    ScreenNavigator *navigator() const;
    // Tests and C++ owners can give one; it wins over the engine's.
    void setNavigator(ScreenNavigator *navigator) { _navigator = navigator; }

    // Where the page's error texts go (showError): AppNotification::error by default.
    void setErrorPresenter(std::function<void(const QString &)> presenter);

    // The one way a page shows an error: a text that is not blank after trimming goes to the
    // error presenter, while this controller is alive.
    void showError(const QString &text);
    // The engine's last-error text as this page sees it, state by state: a text that is not
    // blank after trimming and differs from the one the page saw before is shown (trimmed) once
    // and then cleared at its source with `clear`. The same text right after is not new; after
    // a blank or another text it is. A page starts having seen no text.
    void showLastError(const std::optional<QString> &lastError, const std::function<void()> &clear);
    // Takes `lastError` as seen without showing it: for a page that shows only the texts that
    // arrive while it is there.
    void seeLastError(const std::optional<QString> &lastError);

    // Runs `task` without anyone awaiting it. Its failure is reported (spawn) and, while this
    // controller is alive, emitted as actionFailed(label).
    void start(QCoro::Task<void> task, QString label);
    // Runs an action that returns its failure text or none; the text goes to showError().
    void startReporting(QCoro::Task<std::optional<QString>> task, QString label);

    void classBegin() override { }
    void componentComplete() override;

Q_SIGNALS:
    void runningActionsChanged();
    // An action failed with an exception (the text is the action's label, never the failure's).
    void actionFailed(const QString &label);
    // A failure text was shown.
    void errorShown(const QString &text);

private:
    static QCoro::Task<void> _track(
        QCoro::Task<void> task, PageController *self, AliveGuard::Token alive, QString label);
    static QCoro::Task<void> _report(
        QCoro::Task<std::optional<QString>> task, PageController *self, AliveGuard::Token alive);
    void _finished();

    int _running = 0;
    ScreenNavigator *_navigator = nullptr;
    ScreenNavigator *_engineNavigator = nullptr;
    std::function<void(const QString &)> _showError;
    QString _lastErrorSeen; // trimmed
    AliveGuard _alive; // declared last: tokens die first
};

} // namespace paxlume
