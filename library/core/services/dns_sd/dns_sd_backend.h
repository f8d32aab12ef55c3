#pragma once

// The DNS-SD layer under discovery: advertise one service with TXT attributes; browse, resolve
// and report services of one type. The real backend talks to avahi-daemon
// (avahi_dns_sd_backend.h); tests use a fake.

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace paxlume {

// A DNS TXT string carries at most 255 bytes on the wire ("key=value" together).
inline constexpr qsizetype kDnsTxtStringMaxBytes = 255;
// A DNS label, and so a service instance name, carries at most 63 bytes.
inline constexpr qsizetype kDnsLabelMaxBytes = 63;

struct DnsSdTxtEntry {
    QString key;
    QString value;

    friend bool operator==(const DnsSdTxtEntry &, const DnsSdTxtEntry &) = default;
};

struct DnsSdService {
    QString name; // instance name
    QString type; // "_paxlume._tcp"
    QString domain; // "local" unless a backend says otherwise
    QString host; // resolved address (no name lookup needed); empty until resolved
    int port = 0;
    QList<DnsSdTxtEntry> txt; // in wire order

    // The first entry whose key matches (DNS-SD keys compare case-insensitively); none when the
    // key is absent. A key given without "=" has the empty value.
    std::optional<QString> txtValue(QStringView key) const;

    friend bool operator==(const DnsSdService &, const DnsSdService &) = default;
};

enum class DnsSdEventKind {
    found, // a new service instance; not resolved yet
    resolved, // first resolution after a resolve request
    updated, // resolved again (changed or refreshed data)
    lost, // the service is gone; carries the last resolved data, if any
    failed, // the browse stopped working (daemon gone); carries no service
};

struct DnsSdEvent {
    DnsSdEventKind kind = DnsSdEventKind::found;
    DnsSdService service;
    QString error; // for failed
};

class DnsSdError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DnsSdAdvertiser {
public:
    virtual ~DnsSdAdvertiser() = default;
    // Publishes the service; fails with DnsSdError when it cannot be published.
    virtual QCoro::Task<void> start() = 0;
    // Withdraws the service. Never fails.
    virtual QCoro::Task<void> stop() = 0;
};

class DnsSdBrowser {
public:
    using Listener = std::function<void(const DnsSdEvent &)>;

    virtual ~DnsSdBrowser() = default;
    // Events are delivered on a later loop turn, in order; none after stop() or after the
    // listener was replaced by an empty one.
    virtual void setListener(Listener listener) = 0;
    // Starts browsing; fails with DnsSdError when the browse cannot start.
    virtual QCoro::Task<void> start() = 0;
    // Resolves a found service; the answer comes as a resolved event, and later changes of its
    // data as updated events.
    virtual void resolve(const DnsSdService &service) = 0;
    // Stops browsing and frees every resolver. Never fails.
    virtual QCoro::Task<void> stop() = 0;
};

class DnsSdBackend {
public:
    virtual ~DnsSdBackend() = default;
    virtual std::unique_ptr<DnsSdAdvertiser> createAdvertiser(DnsSdService service) = 0;
    virtual std::unique_ptr<DnsSdBrowser> createBrowser(QString type) = 0;
};

// TXT strings as they come off the network, in wire order: each cut to one DNS TXT string (255
// bytes) at a character boundary, split at its first "=" (a string without one is a key with an
// empty value), keys and values decoded as UTF-8. A string that starts with "=" has no key and
// is skipped.
QList<DnsSdTxtEntry> parseDnsSdTxtStrings(const QList<QByteArray> &strings);

// The longest prefix of text whose UTF-8 form fits in maxBytes, never cutting a character.
QByteArray truncateUtf8(const QString &text, qsizetype maxBytes);
QByteArray truncateUtf8(const QByteArray &utf8, qsizetype maxBytes);

} // namespace paxlume
