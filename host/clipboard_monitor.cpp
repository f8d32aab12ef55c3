/*
 * Turns clipboard changes into text events by comparing two counters. The change signal moves one;
 * starting to monitor, a poll or a write by the library brings the other level with it, and equal
 * counters mean there is nothing to report. Every poll and every re-arming first checks that
 * monitoring is on and a listener exists, so a change of either takes effect at the next check at
 * the latest.
 */
#include "host/clipboard_monitor.h"

#include "channels/argument_reader.h"
#include "contract/host_channels.h"
#include "host/host_log.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace paxlume::host {

ClipboardMonitor::ClipboardMonitor(QClipboard *clipboard, Host host, QObject *parent)
    : QObject(parent)
    , _clipboard(clipboard)
    , _host(std::move(host))
{
    // Single-shot, so the next interval begins only after a poll has finished, however long its
    // read took.
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &ClipboardMonitor::pollClipboard);
    connect(_clipboard, &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard)
            ++_changeCount;
    });
    _lastChangeCount = _changeCount;
    // Wayland tells only the focused window about clipboard changes; under XWayland (xcb) an
    // unfocused window hears them too.
    if (QGuiApplication::platformName().startsWith(u"wayland"))
        qCWarning(lcHost) << "Paxlume cannot watch the clipboard on Wayland without XWayland: text "
                             "copied in other windows is not sent to other devices automatically.";
}

void ClipboardMonitor::addMethods(MethodTable &table)
{
    table.add(clipboard_channel::kStartMonitoring, [this](const QVariant &, MethodReply reply) {
        // A repeated start runs the same steps and so also skips changes not yet polled: with the
        // counter at 5 and 3 last seen, 5 becomes the last seen.
        _isMonitoring = true;
        // The text present now is never reported.
        _lastChangeCount = _changeCount;
        reevaluatePoll();
        reply.success();
    });
    table.add(clipboard_channel::kStopMonitoring, [this](const QVariant &, MethodReply reply) {
        _isMonitoring = false;
        _timer.stop();
        reply.success();
    });
    table.add(clipboard_channel::kReadText, [this](const QVariant &, MethodReply reply) {
        const auto text = _readText();
        reply.success(text ? QVariant(*text) : QVariant());
    });
    table.add(clipboard_channel::kWriteText, [this](const QVariant &arguments, MethodReply reply) {
        const ArgumentReader reader(arguments);
        const auto text = reader.string(clipboard_channel::kText);
        if (!text) {
            reply.badArguments(QStringLiteral("Missing text"));
            return;
        }
        // The clipboard takes ownership of this object in setMimeData(), so it is not deleted
        // here.
        auto *data = new QMimeData;
        data->setText(*text);
        if (reader.boolean(clipboard_channel::kIsSensitive).value_or(false))
            data->setData(kPasswordManagerHintType, QByteArrayLiteral("secret"));
        _clipboard->setMimeData(data, QClipboard::Clipboard);
        // Our own write: the next poll sees no change, so the text is not sent back.
        _lastChangeCount = _changeCount;
        reply.success();
    });
}

bool ClipboardMonitor::_mayPoll() const
{
    return _isMonitoring && _host.listener().has_value();
}

void ClipboardMonitor::reevaluatePoll()
{
    // A zero delay polls from the event loop, not inside this call, so the caller's reply goes out
    // first.
    if (_mayPoll())
        _scheduleNextPoll(std::chrono::milliseconds::zero());
    else
        _timer.stop();
}

void ClipboardMonitor::_scheduleNextPoll(std::optional<std::chrono::milliseconds> delay)
{
    if (!_mayPoll()) {
        _timer.stop();
        return;
    }
    // The interval is picked when the timer is armed. A change of activation alone does not alter
    // a running wait; reevaluatePoll() does. Without an isActive function the slower 500 ms
    // applies.
    const bool active = _host.isActive && _host.isActive();
    _timer.start(delay.value_or(active ? kActivePollInterval : kInactivePollInterval));
}

void ClipboardMonitor::pollClipboard()
{
    if (!_mayPoll()) {
        _timer.stop();
        return;
    }
    if (_changeCount != _lastChangeCount) {
        // Marked as seen before the read, so a change during the read is not lost: at 7 the poll
        // notes 7, and if the counter reaches 8 meanwhile, the next poll reads again.
        _lastChangeCount = _changeCount;
        // Reading waits on the clipboard's owner (Qt gives it up to 5 s).
        const auto text = _readText();
        if (text && !text->isEmpty()) {
            if (const auto sink = _host.listener())
                sink->success(*text);
        }
    }
    _scheduleNextPoll(std::nullopt);
}

std::optional<QString> ClipboardMonitor::_readText() const
{
    const QMimeData *data = _clipboard->mimeData(QClipboard::Clipboard);
    // No text is kept apart from empty text: "readText" answers null for the first and an empty
    // string for the second.
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

} // namespace paxlume::host
