#pragma once

// The host's side of "paxlume/desktop_updates": an update check the user asked for from the
// tray. The feed is read by the appcast reader; the host reports what it found in an alert and
// never downloads or installs anything. Only a check started over the channel shows an alert,
// and only its first answer does.

#include "core/services/updates/appcast_reader.h"
#include "host/channel_registry.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QWindow;

namespace paxlume::host {

// An informational message box with "OK" (and a button that opens `link` when one is given),
// built on the next loop turn and opened without waiting for it. It stays above `mainWindow`
// while that window is shown; otherwise it is centred on its own.
void showDesktopUpdateAlert(QPointer<QWindow> mainWindow, const QString &title,
    const QString &message, const QUrl &link = {});

class DesktopUpdates : public QObject {
    Q_OBJECT

public:
    using Alert
        = std::function<void(const QString &title, const QString &message, const QUrl &link)>;

    DesktopUpdates(std::unique_ptr<AppcastReader> reader, QString currentVersion, Alert alert,
        QObject *parent = nullptr);
    ~DesktopUpdates() override;

    // "checkForUpdates" of "paxlume/desktop_updates".
    void addMethods(MethodTable &table);

    bool isManualCheckInFlight() const { return _manualCheckInFlight; }
    QString feedUrl() const { return _feedUrl; }

private:
    void _startCheck();
    void _onChecked(const AppcastCheckResult &result);

    std::unique_ptr<AppcastReader> _reader;
    QString _currentVersion;
    Alert _alert;
    QString _feedUrl;
    bool _manualCheckInFlight = false;
    bool _checkRunning = false;
};

} // namespace paxlume::host
