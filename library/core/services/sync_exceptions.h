#pragma once

// The failures that the peer network raises and that cross to peers and to the engine.
//
// Every expected failure derives from SyncException and has a text form: the exact text a peer
// receives in an error body, that the engine shows, and that callers recognise by its words.
// Anything else thrown on the network path (a JsonFormatError from a record, a logic error) is a
// defect: the peer API answers it with a bare 500, and the client ends a call at once on it.
//
// Messages never carry tokens, keys or clipboard text.

#include <QString>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace paxlume {

class SyncException : public std::exception {
public:
    explicit SyncException(QString message);

    const QString &message() const { return _message; }
    // What a peer sees in {"error": ...} and what the engine records.
    virtual QString textForm() const = 0;
    const char *what() const noexcept override;

    // A heap copy keeping the dynamic type, so a failure can be kept as "the last error".
    virtual std::shared_ptr<const SyncException> clone() const = 0;
    [[noreturn]] virtual void raise() const = 0;

private:
    QString _message;
    mutable std::string _what;
};

// The base of each concrete failure class: its clone() and raise() copy and throw `Derived`, so
// a kept failure is thrown again as what it was. `Base` is SyncException or a failure class that
// `Derived` refines.
template <typename Derived, typename Base = SyncException>
class SyncExceptionOf : public Base {
public:
    using Base::Base;

    std::shared_ptr<const SyncException> clone() const override
    {
        return std::make_shared<Derived>(static_cast<const Derived &>(*this));
    }
    [[noreturn]] void raise() const override { throw static_cast<const Derived &>(*this); }
};

// A protocol failure: a fixed English sentence; its text form is "HttpException: <message>".
class HttpException : public SyncExceptionOf<HttpException> {
public:
    using SyncExceptionOf::SyncExceptionOf;
    QString textForm() const override;
};

// A failed TLS handshake of a pinned connection, already carrying one of the two fixed texts.
// `certificateMismatch` is true only when the peer presented a readable certificate whose
// fingerprint differs from the pin; a reset or a peer that stopped mid-handshake leaves it false.
class TlsHandshakeException : public SyncExceptionOf<TlsHandshakeException, HttpException> {
public:
    TlsHandshakeException(QString message, bool certificateMismatch);
    bool certificateMismatch() const { return _certificateMismatch; }

    static constexpr QLatin1StringView kUnreadableCertificateText {
        "The peer presented an unreadable TLS certificate. Restart or reset the peer app so it "
        "regenerates its local identity."};
    static constexpr QLatin1StringView kHandshakeFailedText {
        "Secure connection handshake failed. The peer may be offline, restarting, or unable to "
        "complete TLS right now."};

private:
    bool _certificateMismatch;
};

// Bytes that are not UTF-8 or not JSON where JSON was expected.
class SyncFormatException : public SyncExceptionOf<SyncFormatException> {
public:
    using SyncExceptionOf::SyncExceptionOf;
    QString textForm() const override;
};

// A connection that could not be opened or broke: refused, unreachable, reset, no address.
class SyncSocketException : public SyncExceptionOf<SyncSocketException> {
public:
    using SyncExceptionOf::SyncExceptionOf;
    QString textForm() const override;
};

// One step of an exchange that did not finish within its bound.
class SyncTimeoutException : public SyncExceptionOf<SyncTimeoutException> {
public:
    SyncTimeoutException(QString message, qint64 boundMs);
    qint64 boundMs() const { return _boundMs; }
    QString textForm() const override;

private:
    qint64 _boundMs;
};

// A POST whose every candidate address failed for a transport reason.
class SyncTransportException : public SyncExceptionOf<SyncTransportException> {
public:
    SyncTransportException(QString method, QString path, QString host, int port,
        QStringList candidates, std::optional<QString> lastCandidate,
        std::shared_ptr<const SyncException> cause);

    const QString &method() const { return _method; }
    const QString &path() const { return _path; }
    const QString &host() const { return _host; }
    int port() const { return _port; }
    const QStringList &candidates() const { return _candidates; }
    const std::optional<QString> &lastCandidate() const { return _lastCandidate; }
    const SyncException *cause() const { return _cause.get(); }

    QString textForm() const override;

private:
    QString _method;
    QString _path;
    QString _host;
    int _port;
    QStringList _candidates;
    std::optional<QString> _lastCandidate;
    std::shared_ptr<const SyncException> _cause;
};

// A transfer that was cancelled; its text form is the message alone.
class TransferCancelledException : public SyncExceptionOf<TransferCancelledException> {
public:
    using SyncExceptionOf::SyncExceptionOf;
    QString textForm() const override { return message(); }
};

} // namespace paxlume
