#pragma once

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QUrl>
#include <QUrlQuery>

#include <deque>

namespace paxlume::test {

struct RecordedRequest {
    QByteArray method;
    QString path;
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The first header of that name (case-insensitive), or empty.
    QByteArray header(const QByteArray &name) const;
};

struct FakeResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
};

// An HTTP server on 127.0.0.1 (a free port) that records every request and answers each with the
// next queued response, or the default one when none is queued.
class FakeHttpServer final : public QAbstractHttpServer {
    Q_OBJECT

public:
    FakeHttpServer();

    quint16 port() const { return _port; }
    // http://127.0.0.1:<port>
    QUrl baseUrl() const;

    void setDefaultResponse(FakeResponse response) { _defaultResponse = std::move(response); }
    void enqueueResponse(FakeResponse response) { _queued.push_back(std::move(response)); }
    // Every request to exactly `path` gets `response` (before the queue and the default).
    void setPathResponse(const QString &path, FakeResponse response)
    {
        _pathResponses.insert(path, std::move(response));
    }
    // The recorded requests to `path`.
    QList<RecordedRequest> requestsTo(const QString &path) const;

    const QList<RecordedRequest> &requests() const { return _requests; }

Q_SIGNALS:
    void requestReceived();

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    quint16 _port = 0;
    FakeResponse _defaultResponse;
    std::deque<FakeResponse> _queued;
    QHash<QString, FakeResponse> _pathResponses;
    QList<RecordedRequest> _requests;
};

// A loopback port on which nothing listens (bound, then released).
quint16 unusedLoopbackPort();

} // namespace paxlume::test
