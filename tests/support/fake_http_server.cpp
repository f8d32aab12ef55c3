/*
 * Serves scripted HTTP responses to a client under test and keeps a copy of what the client sent.
 * Each request is recorded first, then answered at once by path, else from the queue, else with
 * the default, and announced through requestReceived only after the response is written, so a slot
 * connected to it already finds the request in the record.
 */
#include "support/fake_http_server.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QMetaEnum>
#include <QTcpServer>

namespace paxlume::test {

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

FakeHttpServer::FakeHttpServer()
{
    // Port 0 lets the system pick a free one; listen returns it, or 0 when binding failed.
    _port = listen(QHostAddress::LocalHost, 0);
}

QUrl FakeHttpServer::baseUrl() const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(_port);
    return url;
}

bool FakeHttpServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    RecordedRequest recorded;
    // The enum key Get becomes GET, the spelling used on the wire.
    recorded.method = QByteArray(
        QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(request.method())))
                          .toUpper();
    recorded.path = request.url().path();
    recorded.query = request.query();
    recorded.headers = request.headers();
    recorded.body = request.body();
    _requests.append(recorded);

    FakeResponse response = _defaultResponse;
    if (_pathResponses.contains(recorded.path)) {
        // A path response is reusable and leaves the queue untouched: with one response queued, a
        // request to a scripted path does not use it up.
        response = _pathResponses.value(recorded.path);
    } else if (!_queued.empty()) {
        response = std::move(_queued.front());
        _queued.pop_front();
    }
    QHttpServerResponder responder = makeResponder(request, socket);
    responder.writeStatusLine(QHttpServerResponder::StatusCode(response.status));
    for (const auto &[key, value] : response.headers)
        responder.writeHeader(key, value);
    responder.writeHeader("Content-Length", QByteArray::number(response.body.size()));
    responder.writeBody(response.body);
    Q_EMIT requestReceived();
    return true;
}

QList<RecordedRequest> FakeHttpServer::requestsTo(const QString &path) const
{
    QList<RecordedRequest> matching;
    for (const RecordedRequest &request : _requests) {
        if (request.path == path)
            matching.append(request);
    }
    return matching;
}

void FakeHttpServer::missingHandler(const QHttpServerRequest &, QTcpSocket *)
{
}

quint16 unusedLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace paxlume::test
