/*
 * Turns a handler's answer into the completion of the caller's future. The answering methods pass
 * through _take first, which lets one answer through; badArguments gets there by way of error.
 */
#include "channels/method_reply.h"

#include "channel_log.h"
#include "channels/channel_errors.h"
#include "channels/channel_value.h"

namespace paxlume {

MethodReply::MethodReply(Completer<QVariant> completer, QString channel, QString method)
    : _completer(std::move(completer))
    , _channel(std::move(channel))
    , _method(std::move(method))
{
}

// exchange leaves the source without a completer. A plain move of the optional would leave it
// engaged, and _take would still accept an answer on the moved-from reply.
MethodReply::MethodReply(MethodReply &&other) noexcept
    : _completer(std::exchange(other._completer, std::nullopt))
    , _channel(std::move(other._channel))
    , _method(std::move(other._method))
    , _answered(other._answered)
{
}

MethodReply &MethodReply::operator=(MethodReply &&other) noexcept
{
    if (this != &other) {
        _completer = std::exchange(other._completer, std::nullopt);
        _channel = std::move(other._channel);
        _method = std::move(other._method);
        _answered = other._answered;
    }
    return *this;
}

MethodReply::~MethodReply() = default;

bool MethodReply::_take()
{
    // A moved-from reply stops here, without the warning.
    if (!_completer)
        return false;
    if (_answered) {
        qCWarning(lcChannels).noquote()
            << QStringLiteral("Paxlume %1 on %2 was answered more than once")
                   .arg(_method, _channel);
        return false;
    }
    // Set before the future is completed, so an answer made while completing counts as a second
    // one.
    _answered = true;
    return true;
}

void MethodReply::success(const QVariant &value)
{
    if (!_take())
        return;
    try {
        _completer->complete(toChannelValue(value));
    } catch (const ChannelValueError &) {
        _completer->fail(std::current_exception());
    }
}

void MethodReply::error(const QString &code, const QString &message, const QVariant &details)
{
    if (!_take())
        return;
    try {
        _completer->fail(
            std::make_exception_ptr(PlatformException(code, message, toChannelValue(details))));
    } catch (const ChannelValueError &) {
        // Details that cannot cross replace the whole error: the caller gets ChannelValueError,
        // not the PlatformException. EventSink::error instead keeps the error and drops the
        // details.
        _completer->fail(std::current_exception());
    }
}

void MethodReply::notImplemented()
{
    if (!_take())
        return;
    _completer->fail(std::make_exception_ptr(MissingChannelException(_channel, _method)));
}

void MethodReply::badArguments(const QString &message)
{
    error(QStringLiteral("bad_args"), message);
}

} // namespace paxlume
