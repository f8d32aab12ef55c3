#pragma once

// The main window as the library sees it: shown and the application quit through the host's
// "paxlume/window" channel. AppWindowService is the facade that start-up, the tray and the update
// checks hold; LinuxAppWindowService is this platform's implementation behind it.

#include "channels/messenger.h"

#include <QCoroTask>

#include <memory>

namespace paxlume {

class LinuxAppWindowService {
public:
    explicit LinuxAppWindowService(Messenger messenger);

    QCoro::Task<void> initialize() const;
    // Asks the host to present the main window at once. True when the host answered; false
    // (with a debug line) when the channel is missing or the host answered with an error.
    QCoro::Task<bool> showMainWindow() const;
    // Asks the host to quit; true when it answered (it then terminates), false as above.
    QCoro::Task<bool> terminateApp() const;
    // The update checks call this before an updater would quit the application; nothing to do.
    void prepareForUpdaterQuit() const { }
    bool supportsWindowControl() const { return true; }

private:
    QCoro::Task<bool> _invoke(QString method, QVariant arguments, QString missingLine) const;

    Messenger _messenger;
};

class AppWindowService {
public:
    explicit AppWindowService(Messenger messenger);

    QCoro::Task<void> initialize() const { return _platform->initialize(); }
    QCoro::Task<bool> showMainWindow() const { return _platform->showMainWindow(); }
    QCoro::Task<bool> terminateApp() const { return _platform->terminateApp(); }
    void prepareForUpdaterQuit() const { _platform->prepareForUpdaterQuit(); }
    bool supportsWindowControl() const { return _platform->supportsWindowControl(); }

private:
    std::shared_ptr<const LinuxAppWindowService> _platform;
};

} // namespace paxlume
