/*
 * Runs an update check on request and shows its outcome in a message box. The channel handler
 * stores the feed URL, marks a manual check as pending and replies; the check starts on a later
 * loop turn. _checkRunning keeps a second check from starting beside the first, while
 * _manualCheckInFlight decides whether the answer is shown. Results come back through
 * _onChecked(), which hands texts and an optional link to the alert callback.
 */
#include "host/desktop_updates.h"

#include "channels/argument_reader.h"
#include "contract/host_channels.h"
#include "core/async/later.h"
#include "host/host_log.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QWindow>

namespace paxlume::host {

void showDesktopUpdateAlert(
    QPointer<QWindow> mainWindow, const QString &title, const QString &message, const QUrl &link)
{
    postLater([mainWindow, title, message, link] {
        auto *box = new QMessageBox(QMessageBox::Information, title, title, QMessageBox::Ok);
        // The box has no parent and open() returns at once, so it has to live on the heap and
        // delete itself when closed.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setInformativeText(message);
        // The link comes from the feed, so only https gets a button; an empty or http link leaves
        // just OK.
        if (link.isValid() && link.scheme() == u"https") {
            auto *open
                = box->addButton(QStringLiteral("Open Download Page"), QMessageBox::ActionRole);
            QObject::connect(
                open, &QPushButton::clicked, box, [link] { QDesktopServices::openUrl(link); });
        }
        box->winId(); // gives the box its QWindow, to set its transient parent
        if (mainWindow && mainWindow->isVisible()) {
            box->windowHandle()->setTransientParent(mainWindow);
        } else {
            box->setWindowFlag(Qt::WindowStaysOnTopHint);
        }
        box->open();
        box->raise();
        box->activateWindow();
    });
}

DesktopUpdates::DesktopUpdates(
    std::unique_ptr<AppcastReader> reader, QString currentVersion, Alert alert, QObject *parent)
    : QObject(parent)
    , _reader(std::move(reader))
    , _currentVersion(std::move(currentVersion))
    , _alert(std::move(alert))
{
}

DesktopUpdates::~DesktopUpdates() = default;

void DesktopUpdates::addMethods(MethodTable &table)
{
    table.add(desktop_updates_channel::kCheckForUpdates,
        [this](const QVariant &arguments, MethodReply reply) {
            const auto feed = ArgumentReader(arguments).string(desktop_updates_channel::kFeedUrl);
            if (!feed || feed->isEmpty()) {
                reply.badArguments(QStringLiteral("Missing desktop update feed URL."));
                return;
            }
            _feedUrl = *feed;
            // Set even while a check is running, so that check's answer is shown for this request.
            _manualCheckInFlight = true;
            reply.success();
            // The reply only confirms the request. By the next turn this object may be gone, hence
            // the guarded pointer.
            postLater([self = QPointer(this)] {
                if (self)
                    self->_startCheck();
            });
        });
}

void DesktopUpdates::_startCheck()
{
    // A check already running answers this request too.
    if (_checkRunning)
        return;
    _checkRunning = true;
    _reader->check(QUrl(_feedUrl.trimmed()), _currentVersion,
        [self = QPointer(this)](const AppcastCheckResult &result) {
            if (self)
                self->_onChecked(result);
        });
}

void DesktopUpdates::_onChecked(const AppcastCheckResult &result)
{
    _checkRunning = false;
    // Taking the flag and clearing it in one step means that two requests made during one check
    // give one alert, and that a further callback without a new request gives none. _checkRunning
    // is cleared before this test, so a silent answer still lets the next check start.
    if (!std::exchange(_manualCheckInFlight, false))
        return;
    switch (result.kind) {
    case AppcastCheckResult::Kind::updateAvailable:
        qCInfo(lcHost) << "Paxlume update check: version" << result.release->version
                       << "is available.";
        _alert(QStringLiteral("Update available"),
            QStringLiteral("Paxlume %1 is available.").arg(result.release->version),
            result.release->link);
        break;
    case AppcastCheckResult::Kind::upToDate:
        _alert(QStringLiteral("You're up to date"),
            QStringLiteral("You already have the latest desktop version of Paxlume."), {});
        break;
    case AppcastCheckResult::Kind::failed:
        qCWarning(lcHost) << "Paxlume update check failed:" << result.error;
        _alert(QStringLiteral("Update check failed"), result.error, {});
        break;
    }
}

} // namespace paxlume::host
