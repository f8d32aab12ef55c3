#pragma once

#include "core/async/alive_guard.h"
#include "core/async/clock.h"
#include "core/services/diagnostics/crash_reporter.h"

#include <QObject>
#include <QUrl>

#include <chrono>
#include <deque>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace paxlume {

// A DSN: <scheme>://<public key>[:<secret>]@<host>[:<port>][/<path>]/<project id>.
struct SentryDsn {
    QString publicKey;
    QString secretKey;
    QString projectId;
    QUrl envelopeUrl; // <scheme>://<host>[:<port>][/<path>]/api/<project id>/envelope/

    // None for anything that is not an http(s) DSN with a key, a host and a numeric project id.
    static std::optional<SentryDsn> parse(const QString &dsn);
};

struct SentryOptions {
    QString dsn; // empty: crash reporting is off and nothing is ever sent
    QString environment = QStringLiteral("production");
    QString release; // "paxlume@<version>"
    QString clientVersion;
    std::chrono::milliseconds requestTimeout {15'000};

    // The options of this build: its DSN setting, environment "production".
    static SentryOptions fromBuildSettings();
};

// The crash-reporting client: events posted as envelopes to the service's ingest endpoint.
//
// Reports carry the message or the exception with its stack, the tags, contexts and user of the
// reporter's scope and of the report, and the latest 100 breadcrumbs. Never sent: screenshots
// (the window shows clipboard history and paired devices), performance traces, the host name.
// Sending never blocks: a capture builds the envelope and returns; the POST runs on the event
// loop. When the service answers 429 or announces a rate limit, reports are dropped until the
// time it gave has passed; a report that cannot be delivered is dropped with a debug line.
class SentryCrashReporter final : public QObject, public CrashReporter {
    Q_OBJECT

public:
    explicit SentryCrashReporter(
        SentryOptions options, const Clock &clock = Clock::system(), QObject *parent = nullptr);
    ~SentryCrashReporter() override;

    bool isEnabled() const { return _dsn.has_value(); }

    QCoro::Task<void> captureMessage(QString message, CrashLevel level, CrashScope scope) override;
    QCoro::Task<void> captureException(CrashException exception, CrashScope scope) override;
    void addBreadcrumb(CrashBreadcrumb breadcrumb) override;
    void setTag(QString key, QString value) override;
    void setUser(std::optional<CrashUser> user) override;

    // Completes when no report is in flight.
    QCoro::Task<void> flush();

    // Reports failures that would otherwise only reach the debug log: the toolkit's critical
    // messages (chained to the message handler installed before) and the failures of work started
    // with spawn() that nobody awaits. At most a few per run; stops when this reporter is
    // destroyed.
    void reportToolkitErrors();

Q_SIGNALS:
    void idle();

private:
    Json _newEvent(CrashLevel level, const CrashScope &scope) const;
    void _send(const Json &event);
    QCoro::Task<void> _post(QByteArray envelope);
    void _applyRateLimits(const QNetworkReply &reply, bool tooManyRequests);

    SentryOptions _options;
    std::optional<SentryDsn> _dsn;
    const Clock &_clock;
    QNetworkAccessManager *_network;
    AliveGuard _aliveGuard;
    std::deque<CrashBreadcrumb> _breadcrumbs;
    QMap<QString, QString> _tags;
    std::optional<CrashUser> _user;
    qint64 _blockedUntilMs = 0;
    int _inFlight = 0;
};

} // namespace paxlume
