#pragma once

#include "core/async/shared_future.h"

#include <QString>
#include <QVariant>

#include <optional>

namespace paxlume {

// The answer to one method call. Move-only, and it answers exactly once: the first success,
// error or notImplemented counts; later answers are ignored (and logged by channel and method
// name). Answers reach the caller on a later loop turn. A reply destroyed without an answer
// fails the call with BrokenPromiseError, so a caller never waits for ever.
class MethodReply {
public:
    MethodReply(Completer<QVariant> completer, QString channel, QString method);
    MethodReply(MethodReply &&other) noexcept;
    MethodReply &operator=(MethodReply &&other) noexcept;
    MethodReply(const MethodReply &) = delete;
    MethodReply &operator=(const MethodReply &) = delete;
    ~MethodReply();

    // `value` must be a channel value (channel_value.h); one that is not fails the call with
    // ChannelValueError.
    void success(const QVariant &value = {});
    void error(const QString &code, const QString &message, const QVariant &details = {});
    // The caller sees a MissingChannelException, as if the channel had no handler.
    void notImplemented();
    // A required argument is missing or of the wrong type: code "bad_args", no details.
    void badArguments(const QString &message);

    bool isAnswered() const { return _answered; }

private:
    bool _take();

    std::optional<Completer<QVariant>> _completer;
    QString _channel;
    QString _method;
    bool _answered = false;
};

} // namespace paxlume
