// Peer API download benchmark driver; bench/peer_download.sh runs it against a reference.
//
//   bench_peer_download serve <dir> <file>
//       Makes a device identity, writes its certificate and key to <dir>/cert.pem and
//       <dir>/key.pem and its pin to <dir>/pin, serves <file> on the download route of a
//       SyncHttpServer on a free loopback port and writes the port to <dir>/port. Runs until
//       killed.
//   bench_peer_download fetch <port> <pin>
//       Downloads that file over pinned TLS with the peer API's own connector and framing,
//       discards the bytes and prints "<bytes> <seconds>".
//
// Never passes or fails: the script prints throughputs, their ratio and peak memory.

#include "core/async/scheduler.h"
#include "core/services/device_identity_service.h"
#include "core/services/http/http_codec.h"
#include "core/services/http/tls_pinning.h"
#include "core/services/sync_network.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <chrono>
#include <cstdio>
#include <memory>

using namespace paxlume;

namespace {

const QString kBenchDevice = QStringLiteral("bench-reader");
const QString kBenchToken = QStringLiteral("bench-token");

bool writeText(const QString &path, const QByteArray &text)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

QCoro::Task<void> noop(bool)
{
    co_return;
}

QCoro::Task<void> ignoreDigest(QString)
{
    co_return;
}

QCoro::Task<ServedTransferFile> serve(QString path)
{
    ServedTransferFile file;
    file.path = path;
    file.stream = readFileChunks(path);
    file.fileName = QFileInfo(path).fileName();
    file.fileSizeBytes = QFileInfo(path).size();
    file.onDigest = ignoreDigest;
    file.onComplete = noop;
    co_return file;
}

QCoro::Task<void> startServer(SyncHttpServer *server, DeviceIdentityBundle bundle, QString dir)
{
    co_await server->start(bundle.certificatePem, bundle.privateKeyPem);
    if (!writeText(dir + QStringLiteral("/port"), QByteArray::number(server->serverPort())))
        QCoreApplication::exit(1);
}

int runServer(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const QString dir = QString::fromLocal8Bit(argv[2]);
    const QString path = QString::fromLocal8Bit(argv[3]);
    const DeviceIdentityBundle bundle = DeviceIdentityService::generateIdentityBundle(
        QStringLiteral("Bench"), std::nullopt, QStringLiteral("Linux"));
    if (!writeText(dir + QStringLiteral("/cert.pem"), bundle.certificatePem.toUtf8())
        || !writeText(dir + QStringLiteral("/key.pem"), bundle.privateKeyPem.toUtf8())
        || !writeText(dir + QStringLiteral("/pin"), bundle.identity.certFingerprint.toUtf8()))
        return 1;

    SyncPeerHandlers callbacks;
    callbacks.validateToken = [](QString deviceId, QString token) {
        return deviceId == kBenchDevice && token == kBenchToken;
    };
    callbacks.onFileDownload = [path](QString, QString) { return serve(path); };
    callbacks.isPaused = [] { return false; };

    QtScheduler scheduler;
    SyncHttpServer server(bundle.identity, callbacks, scheduler, 0);
    startServer(&server, bundle, dir);
    return QCoreApplication::exec();
}

// One pinned GET of the download route; the body is counted and dropped.
class Fetch {
public:
    Fetch(quint16 port, const QString &pin)
        : _parser(16 * 1024)
    {
        _started = std::chrono::steady_clock::now();
        QObject::connect(&_connector, &PinnedTlsConnector::connected, [this] { _onConnected(); });
        QObject::connect(&_connector, &PinnedTlsConnector::failed, [] {
            std::fprintf(stderr, "connection failed\n");
            QCoreApplication::exit(1);
        });
        _connector.start(QStringLiteral("127.0.0.1"), port, pin);
    }

private:
    void _onConnected()
    {
        _socket = _connector.takeSocket();
        _socket->setReadBufferSize(1024 * 1024);
        QObject::connect(_socket.get(), &QSslSocket::readyRead, [this] { _onReadable(); });
        QObject::connect(_socket.get(), &QSslSocket::disconnected, [this] { _onReadable(); });
        const http::Fields fields {{"host", "127.0.0.1"}, {"x-paxlume-protocol", "2"},
            {"x-paxlume-device-id", kBenchDevice.toUtf8()},
            {"x-paxlume-token", kBenchToken.toUtf8()}, {"accept-encoding", "identity"},
            {"connection", "close"}};
        _socket->write(http::serializeRequestHead("GET", "/file/download/bench", fields));
    }

    void _onReadable()
    {
        _pending.append(_socket->readAll());
        while (!_pending.isEmpty()) {
            const http::ParseStep step = _parser.feed(_pending);
            _pending.remove(0, step.consumed);
            _bytes += _parser.takeBody().size();
            if (step.event == http::ParseEvent::failed) {
                std::fprintf(stderr, "bad answer\n");
                QCoreApplication::exit(1);
                return;
            }
            if (step.event == http::ParseEvent::complete) {
                const double seconds
                    = std::chrono::duration<double>(std::chrono::steady_clock::now() - _started)
                          .count();
                std::printf("%lld %.3f\n", static_cast<long long>(_bytes), seconds);
                QCoreApplication::exit(_parser.head().status == 200 ? 0 : 1);
                return;
            }
            if (step.consumed == 0)
                break;
        }
    }

    PinnedTlsConnector _connector;
    SslSocketPtr _socket;
    http::ResponseParser _parser;
    QByteArray _pending;
    qint64 _bytes = 0;
    std::chrono::steady_clock::time_point _started;
};

int runFetch(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    Fetch fetch(quint16(QByteArray(argv[2]).toUInt()), QString::fromLatin1(argv[3]));
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "serve")
        return runServer(argc, argv);
    if (mode == "fetch")
        return runFetch(argc, argv);
    std::fprintf(stderr, "usage: bench_peer_download serve <dir> <file> | fetch <port> <pin>\n");
    return 2;
}
