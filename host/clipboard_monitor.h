#pragma once

// The host's side of "paxlume/clipboard" and "paxlume/clipboard_events": the system clipboard's
// new plain text, reported to the library, and the library's writes, never reported back.
//
// X11 has no change count to read, so the monitor keeps its own: a 64-bit counter bumped by every
// QClipboard::changed(Clipboard) (the primary selection never counts). The poll compares that
// counter with the last one seen and reads the text only when it moved; so an idle clipboard
// costs one integer comparison per poll, and several copies between two polls give one event with
// the text present at the poll. Reading waits on the clipboard's owner (Qt waits up to 5 s).
//
// The poll is a single-shot timer re-armed after each poll; it runs exactly while the library
// asked for monitoring and listens on the event channel.

#include "host/channel_registry.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

class QClipboard;

namespace paxlume::host {

class ClipboardMonitor : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kActivePollInterval {350};
    static constexpr std::chrono::milliseconds kInactivePollInterval {500};
    // Clipboard managers keep no history of a text offered with this type set to "secret".
    static inline const QString kPasswordManagerHintType
        = QStringLiteral("x-kde-passwordManagerHint");

    struct Host {
        // The library's listener on "paxlume/clipboard_events", none while it does not listen.
        std::function<std::optional<EventSink>()> listener;
        // Whether this application is the active one (picks the poll interval).
        std::function<bool()> isActive;
    };

    ClipboardMonitor(QClipboard *clipboard, Host host, QObject *parent = nullptr);

    // "readText", "writeText", "startMonitoring" and "stopMonitoring" of "paxlume/clipboard".
    void addMethods(MethodTable &table);

    // Polls at once when monitoring is on and a listener exists, otherwise stops polling (at
    // launch, activation, deactivation, listen and cancel).
    void reevaluatePoll();
    void pollClipboard();

    bool isMonitoring() const { return _isMonitoring; }
    bool isPolling() const { return _timer.isActive(); }
    std::chrono::milliseconds pollInterval() const { return _timer.intervalAsDuration(); }
    quint64 changeCount() const { return _changeCount; }
    quint64 lastChangeCount() const { return _lastChangeCount; }

private:
    void _scheduleNextPoll(std::optional<std::chrono::milliseconds> delay);
    bool _mayPoll() const;
    std::optional<QString> _readText() const;

    QClipboard *_clipboard;
    Host _host;
    QTimer _timer;
    quint64 _changeCount = 0;
    quint64 _lastChangeCount = 0;
    bool _isMonitoring = false;
};

} // namespace paxlume::host
