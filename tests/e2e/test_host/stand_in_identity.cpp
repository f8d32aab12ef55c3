/*
 * Serves one JSON identity over plain HTTP and checks a discovered candidate by fetching that
 * identity from its address. The server half gathers each connection's bytes until the header
 * block ends, answers once and closes. The verifier half awaits the reply, compares the device id
 * in it with the candidate's, and passes the outcome to the report callback before returning.
 */
#include "stand_in_identity.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcoronetworkreply.h>

#include <memory>

namespace paxlume::testhost {

namespace {

constexpr qsizetype kMaxRequestBytes = 8 * 1024;
constexpr int kRequestDeadlineMs = 5000;
constexpr int kVerifyTimeoutMs = 3000;

// Content-Length counts the bytes of the encoded body, not characters, so the body must already be
// UTF-8 here.
QByteArray httpResponse(int status, const char *reason, const QByteArray &body)
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
        + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

bool StandInIdentityServer::listen(quint16 port)
{
    // A repeated call succeeds without looking at `port`: the socket stays on the port it first
    // got.
    if (_server.isListening())
        return true;
    // Connected before listening, so a failed listen can be retried; the unique connection keeps a
    // retry from adding a second handler.
    connect(&_server, &QTcpServer::newConnection, this, &StandInIdentityServer::_onNewConnection,
        Qt::UniqueConnection);
    return _server.listen(QHostAddress::AnyIPv4, port);
}

void StandInIdentityServer::_onNewConnection()
{
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        // A request may arrive in several pieces, so the bytes outlive each readyRead call; the
        // buffer is freed when its socket is destroyed.
        auto *buffer = new QByteArray;
        auto *deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        // The deadline counts from the accept and is not restarted by new data, so a slow sender
        // is cut off after 5000 ms too.
        connect(deadline, &QTimer::timeout, socket, &QTcpSocket::abort);
        deadline->start(kRequestDeadlineMs);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            // Tested before the end of the headers is looked for: 8193 bytes are dropped
            // unanswered even if they hold a complete request.
            if (buffer->size() > kMaxRequestBytes) {
                socket->abort();
                return;
            }
            if (!buffer->contains("\r\n\r\n"))
                return;
            // The trailing space ends the path, so "GET /identity?x=1 " gets the 404.
            const bool identity = buffer->startsWith("GET /identity ");
            socket->write(identity
                    ? httpResponse(200, "OK", jsonToCompactText(_identity))
                    : httpResponse(404, "Not Found", R"({"error":"Route not found"})"));
            // Closes only after the pending response bytes are written; the disconnected signal
            // then schedules the socket's deletion.
            socket->disconnectFromHost();
        });
    }
}

StandInIdentityVerifier::StandInIdentityVerifier(Report report)
    : _report(std::move(report))
{
    _network.setProxy(QNetworkProxy::NoProxy);
}

QCoro::Task<std::optional<DiscoveredPeer>> StandInIdentityVerifier::verify(DiscoveredPeer candidate)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(candidate.host);
    url.setPort(int(candidate.port));
    url.setPath(QStringLiteral("/identity"));
    QNetworkRequest request(url);
    request.setTransferTimeout(kVerifyTimeoutMs);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(
        _network.get(request), [](QNetworkReply *r) { r->deleteLater(); });
    const QPointer<StandInIdentityVerifier> alive(this);
    co_await reply.get();
    if (!alive)
        co_return std::nullopt;
    // HTTP error statuses land here as well, so a 404 is reported as a failed check and its body
    // is not parsed.
    if (reply->error() != QNetworkReply::NoError) {
        _report(candidate, false, reply->errorString());
        co_return std::nullopt;
    }
    try {
        const Json answer = parseJsonObjectText(reply->readAll());
        // A missing or non-text member reads as an empty string, so an answer without "deviceId"
        // fails the comparison with any non-empty id.
        const auto text = [&answer](const char *key) {
            const auto found = answer.find(key);
            return found != answer.end() && found->is_string()
                ? fromStdString(found->get<std::string>())
                : QString();
        };
        if (text("deviceId") != candidate.deviceId) {
            _report(candidate, false, QStringLiteral("identity mismatch"));
            co_return std::nullopt;
        }
        const QString account = text("accountFingerprint");
        DiscoveredPeer verified = candidate.copyWith({
            .accountFingerprint
            = account.isEmpty() ? std::nullopt : std::optional<QString>(account),
            .certFingerprint = text("certFingerprint"),
            .displayName = text("displayName"),
            .platform = text("platform"),
        });
        _report(candidate, true, {});
        co_return verified;
    } catch (const JsonFormatError &error) {
        _report(candidate, false, QString::fromUtf8(error.what()));
        co_return std::nullopt;
    }
}

} // namespace paxlume::testhost
