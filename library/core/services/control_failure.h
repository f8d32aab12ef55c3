#pragma once

// Failures of the control channel and their description, as answered in a failure frame and
// written to standard error.

#include <QString>

#include <exception>
#include <string>

namespace paxlume {

// A protocol failure: a fixed English sentence that peers and the engine recognise by its words.
// Described as "HttpException: <message>".
class ProtocolFailure : public std::exception {
public:
    explicit ProtocolFailure(QString message)
        : _message(std::move(message)), _utf8(_message.toStdString())
    {
    }
    const QString &message() const { return _message; }
    const char *what() const noexcept override { return _utf8.c_str(); }

private:
    QString _message;
    std::string _utf8;
};

// "HttpException: <message>" for a protocol failure, "<kind>: <message>" for the JSON layer's
// errors, the message of any other exception.
QString describeControlFailure(const std::exception_ptr &failure);

} // namespace paxlume
