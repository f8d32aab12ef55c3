#pragma once

#include <QString>
#include <QVariant>

#include <stdexcept>

namespace paxlume {

// An error answered by the other side of a channel: a feature code ("bad_args",
// "transfer_cancelled", ...), a fixed English message and optional details (a channel value).
// what() gives code and message only: details may carry values that must not reach a log.
class PlatformException : public std::runtime_error {
public:
    PlatformException(QString code, QString message, QVariant details = {});

    const QString &code() const { return _code; }
    const QString &message() const { return _message; }
    const QVariant &details() const { return _details; }

private:
    QString _code;
    QString _message;
    QVariant _details;
};

// The other side has no handler for the channel, or its handler answered "not implemented".
class MissingChannelException : public std::runtime_error {
public:
    MissingChannelException(QString channel, QString method);

    const QString &channel() const { return _channel; }
    const QString &method() const { return _method; }

private:
    QString _channel;
    QString _method;
};

// A value that the channel codec cannot carry (see channel_value.h).
class ChannelValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

} // namespace paxlume
