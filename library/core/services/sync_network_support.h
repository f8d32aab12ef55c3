#pragma once

// Small pieces shared by the peer API server and client; not part of the public interface.

#include <QCoreApplication>
#include <QHostAddress>
#include <QMetaObject>
#include <QString>

#include <coroutine>

namespace paxlume::net_detail {

// One coroutine waits until something happens to the object that owns this (bytes written, the
// connection closed). The waiter is resumed on a later loop turn, never inside the notifying
// call; an owner destroyed while a coroutine waits resumes it too, so no frame is left
// suspended forever. The waiter must not touch the owner after resuming without checking that
// it still exists.
class LoopWakeup {
public:
    LoopWakeup() = default;
    LoopWakeup(const LoopWakeup &) = delete;
    LoopWakeup &operator=(const LoopWakeup &) = delete;
    ~LoopWakeup() { notify(); }

    void notify()
    {
        if (!_waiter)
            return;
        const std::coroutine_handle<> waiter = std::exchange(_waiter, {});
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }

    auto wait()
    {
        struct Awaiter {
            LoopWakeup *owner;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> waiter) noexcept { owner->_waiter = waiter; }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }

private:
    std::coroutine_handle<> _waiter;
};

// Temporary stand-in for the shared host cleaning: trim, drop brackets, one trailing dot and
// an IPv6 zone, and turn an IPv4-mapped IPv6 address into its IPv4 form.
inline QString sanitizeHost(const QString &host)
{
    QString text = host.trimmed();
    if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']')))
        text = text.mid(1, text.size() - 2);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (const qsizetype zone = text.indexOf(QLatin1Char('%')); zone >= 0)
        text.truncate(zone);
    const QString lower = text.toLower();
    for (const QLatin1StringView prefix : {QLatin1StringView("::ffff:"),
                                           QLatin1StringView("0:0:0:0:0:ffff:")}) {
        if (lower.startsWith(prefix)) {
            const QString rest = text.mid(prefix.size());
            QHostAddress address;
            if (address.setAddress(rest) && address.protocol() == QAbstractSocket::IPv4Protocol)
                return rest;
            break;
        }
    }
    return text;
}

} // namespace paxlume::net_detail
