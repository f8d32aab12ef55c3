/*
 * Runs a page's coroutines without anyone awaiting them and brings their outcome back to the page.
 * start() counts the action and wraps it in _track(), which uncounts it; startReporting() first
 * wraps it in _report(), which passes a returned text to showError(). Both wrappers are static and
 * carry an alive token, tested after the await before `self` is touched.
 */
#include "core/presentation/controllers/page_controller.h"

#include "core/presentation/navigation/screen_navigator.h"
#include "core/presentation/widgets/app_notification.h"

#include <QQmlEngine>

namespace paxlume {

PageController::PageController(QObject *parent)
    : QObject(parent)
    , _showError([](const QString &text) { AppNotification::error(text); })
{
}

PageController::~PageController() = default;

void PageController::dispose()
{
    _alive.markDisposed();
}

void PageController::componentComplete()
{
    _engineNavigator = ScreenNavigator::of(qmlEngine(this));
}

ScreenNavigator *PageController::navigator() const
{
    if (_navigator)
        return _navigator;
    if (_engineNavigator)
        return _engineNavigator;
    // This lookup isn't cached, so a navigator attached to the engine after componentComplete() is
    // still found.
    return ScreenNavigator::of(qmlEngine(this));
}

void PageController::setErrorPresenter(std::function<void(const QString &)> presenter)
{
    _showError = std::move(presenter);
}

void PageController::showError(const QString &text)
{
    if (isDisposed() || text.trimmed().isEmpty())
        return;
    if (_showError)
        _showError(text);
    Q_EMIT errorShown(text);
}

void PageController::showLastError(
    const std::optional<QString> &lastError, const std::function<void()> &clear)
{
    if (isDisposed())
        return;
    const QString text = lastError.value_or(QString()).trimmed();
    const bool isNew = !text.isEmpty() && text != _lastErrorSeen;
    // Stored before clear() runs: if clearing calls back here with no text, that blank must be
    // what remains, so that the same error counts as new next time.
    _lastErrorSeen = text;
    if (!isNew)
        return;
    showError(text);
    clear();
}

void PageController::seeLastError(const std::optional<QString> &lastError)
{
    _lastErrorSeen = lastError.value_or(QString()).trimmed();
}

void PageController::start(QCoro::Task<void> task, QString label)
{
    // Counted before _track() is called, because a task that finishes without suspending reaches
    // _finished() inside that call.
    ++_running;
    Q_EMIT runningActionsChanged();
    QCoro::Task<void> tracked = _track(std::move(task), this, _alive.token(), label);
    spawn(std::move(tracked), std::move(label));
}

void PageController::startReporting(QCoro::Task<std::optional<QString>> task, QString label)
{
    QCoro::Task<void> reported = _report(std::move(task), this, _alive.token());
    start(std::move(reported), std::move(label));
}

void PageController::_finished()
{
    --_running;
    Q_EMIT runningActionsChanged();
}

QCoro::Task<void> PageController::_track(
    QCoro::Task<void> task, PageController *self, AliveGuard::Token alive, QString label)
{
    std::exception_ptr failure;
    try {
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    // The count drops before actionFailed goes out, so its handlers already see this action as
    // ended.
    if (alive) {
        self->_finished();
        if (failure)
            Q_EMIT self->actionFailed(label);
    }
    if (failure)
        std::rethrow_exception(failure); // to spawn's reporter
}

QCoro::Task<void> PageController::_report(
    QCoro::Task<std::optional<QString>> task, PageController *self, AliveGuard::Token alive)
{
    const std::optional<QString> text = co_await task;
    if (alive && text)
        self->showError(*text);
}

} // namespace paxlume
