#pragma once

#include "core/async/alive_guard.h"
#include "core/async/clock.h"
#include "core/services/diagnostics/mixpanel_client.h"

#include <QObject>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <deque>

class QNetworkAccessManager;

namespace paxlume {

struct MixpanelOptions {
    QString token; // blank: the client takes everything in and never sends
    QUrl apiBase = QUrl(QStringLiteral("https://api.mixpanel.com"));
    std::chrono::milliseconds flushInterval {60'000};
    std::chrono::milliseconds requestTimeout {15'000};
};

class PackageMixpanelClient;

class PackageMixpanelPeople final : public MixpanelPeople {
public:
    explicit PackageMixpanelPeople(PackageMixpanelClient &client)
        : _client(client)
    {
    }
    QCoro::Task<void> set(QString property, Json value) override;

private:
    PackageMixpanelClient &_client;
};

// The analytics client: events and profile updates wait in bounded in-memory queues and go out in
// batches to /track and /engage, on flush() and every flush interval. Nothing is written to disk:
// the identity and the super properties last one run, and what is still queued at exit is lost.
// A batch the service refuses as invalid is dropped; one that fails on the way (no connection,
// time-out, 5xx, 429) stays queued for the next flush, after the wait that a 429 asked for.
class PackageMixpanelClient final : public QObject, public MixpanelClient {
    Q_OBJECT

public:
    explicit PackageMixpanelClient(
        MixpanelOptions options, const Clock &clock = Clock::system(), QObject *parent = nullptr);
    ~PackageMixpanelClient() override;

    QCoro::Task<void> track(QString eventName, Json properties) override;
    QCoro::Task<void> flush() override;
    QCoro::Task<void> registerSuperProperties(Json properties) override;
    QCoro::Task<void> registerSuperPropertiesOnce(Json properties) override;
    QCoro::Task<void> identify(QString distinctId) override;
    QCoro::Task<void> reset() override;
    MixpanelPeople &getPeople() override { return _people; }

    // The user id after identify, else the anonymous id of this run.
    QString distinctId() const;
    qsizetype queuedEventCount() const { return qsizetype(_events.size()); }

Q_SIGNALS:
    void flushFinished();

private:
    friend class PackageMixpanelPeople;

    struct Queued {
        quint64 sequence;
        Json payload;
    };
    enum class QueueKind { events, profileUpdates };
    enum class BatchOutcome { sent, dropped, retryLater };

    bool _isOn() const { return !_options.token.isEmpty(); }
    void _enqueue(std::deque<Queued> &queue, Json payload);
    QCoro::Task<void> _runFlush();
    std::deque<Queued> &_queue(QueueKind kind);
    // Sends the oldest batch of one queue; false when the flush should stop for now.
    QCoro::Task<bool> _sendFront(QueueKind kind);
    QCoro::Task<BatchOutcome> _post(QString path, QByteArray body);

    MixpanelOptions _options;
    const Clock &_clock;
    QNetworkAccessManager *_network;
    AliveGuard _aliveGuard;
    QTimer _flushTimer;
    PackageMixpanelPeople _people {*this};
    std::deque<Queued> _events;
    std::deque<Queued> _profileUpdates;
    quint64 _nextSequence = 0;
    Json _superProperties = Json::object();
    QString _anonymousId;
    QString _userId;
    bool _flushing = false;
    qint64 _blockedUntilMs = 0;
};

} // namespace paxlume
