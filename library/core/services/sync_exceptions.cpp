/*
 * Builds the text of a failure on demand from its stored parts. what() goes through the virtual
 * textForm(), so one implementation serves every subclass. A transport failure leaves the
 * inherited message empty, composes its sentence from the route fields and nests the textForm() of
 * its cause.
 */
#include "core/services/sync_exceptions.h"

#include <utility>

namespace paxlume {

SyncException::SyncException(QString message)
    : _message(std::move(message))
{
}

const char *SyncException::what() const noexcept
{
    try {
        // Kept in a member because c_str() points into it: the pointer holds until the next what()
        // on this object or its destruction.
        _what = textForm().toStdString();
        return _what.c_str();
    } catch (...) {
        // Building the text can fail, for example on allocation, and an exception leaving a
        // noexcept function would end the program.
        return "SyncException";
    }
}

QString HttpException::textForm() const
{
    return QStringLiteral("HttpException: ") + message();
}

TlsHandshakeException::TlsHandshakeException(QString message, bool certificateMismatch)
    : SyncExceptionOf(std::move(message))
    , _certificateMismatch(certificateMismatch)
{
}

QString SyncFormatException::textForm() const
{
    return QStringLiteral("FormatException: ") + message();
}

QString SyncSocketException::textForm() const
{
    return QStringLiteral("SocketException: ") + message();
}

SyncTimeoutException::SyncTimeoutException(QString message, qint64 boundMs)
    : SyncExceptionOf(std::move(message))
    , _boundMs(boundMs)
{
}

QString SyncTimeoutException::textForm() const
{
    // One arg() call fills both places, so a "%1" inside the message is left alone. 5000 and "no
    // answer" give "TimeoutException after 5000 ms: no answer".
    return QStringLiteral("TimeoutException after %1 ms: %2")
        .arg(QString::number(_boundMs), message());
}

SyncTransportException::SyncTransportException(QString method, QString path, QString host, int port,
    QStringList candidates, std::optional<QString> lastCandidate,
    std::shared_ptr<const SyncException> cause)
    : SyncExceptionOf(QString())
    , _method(std::move(method))
    , _path(std::move(path))
    , _host(std::move(host))
    , _port(port)
    , _candidates(std::move(candidates))
    , _lastCandidate(std::move(lastCandidate))
    , _cause(std::move(cause))
{
}

QString SyncTransportException::textForm() const
{
    // One multi-argument arg() so that a '%' inside a host (an IPv6 zone) is never substituted.
    const QString port = QString::number(_port);
    const QString lastRoute
        = _lastCandidate ? *_lastCandidate + QLatin1Char(':') + port : QStringLiteral("none");
    const QString lastError = _cause ? _cause->textForm() : QStringLiteral("unknown");
    return QStringLiteral("%1 %2 failed for %3:%4 after %5 candidate route(s). Last route: %6. "
                          "Last error: %7.")
        .arg(
            _method, _path, _host, port, QString::number(_candidates.size()), lastRoute, lastError);
}

} // namespace paxlume
