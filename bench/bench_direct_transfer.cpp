// Plain direct-route benchmark driver; bench/direct_transfer.sh runs it against a reference.
//
//   bench_direct_transfer serve <dir> <file>
//       Serves <file> with the host's direct-transfer server (all interfaces, ephemeral port)
//       for the device "bench-reader"; writes the port to <dir>/port and the token to
//       <dir>/token. Runs until killed.
//   bench_direct_transfer fetch <port> <token> <destination>
//       Downloads it as the library does: FileIngressPlatformBridge over a channel link to the
//       host's native download client, into <destination>; prints "<bytes> <seconds>".
//
// Never passes or fails: the script prints throughputs, their ratio and peak memory.

#include "channels/messenger.h"
#include "core/services/platform_channels.h"
#include "host/channel_registry.h"
#include "host/direct_transfer/direct_transfer_download_client.h"
#include "host/direct_transfer/direct_transfer_server.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QFileInfo>
#include <QSaveFile>

#include <chrono>
#include <cstdio>

using namespace paxlume;
using namespace paxlume::host;

namespace {

const QString kDevice = QStringLiteral("bench-reader");

bool writeText(const QString &path, const QByteArray &text)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

int serve(const QString &dir, const QString &path)
{
    DirectTransferServer server;
    DirectTransferRoute route;
    route.sourcePath = path;
    route.fileName = QFileInfo(path).fileName();
    route.fileSizeBytes = QFileInfo(path).size();
    route.targetDeviceId = kDevice;
    const auto registered = server.registerTransfer(QStringLiteral("bench"), route);
    const auto *answer = std::get_if<QVariantMap>(&registered);
    if (!answer) {
        std::fprintf(stderr, "serve: %s\n",
            qPrintable(std::get<DirectTransferFailure>(registered).description));
        return 1;
    }
    if (!writeText(dir + QStringLiteral("/token"),
            answer->value(QStringLiteral("token")).toString().toUtf8())
        || !writeText(dir + QStringLiteral("/port"),
            QByteArray::number(answer->value(QStringLiteral("port")).toLongLong())))
        return 1;
    return QCoreApplication::exec();
}

QCoro::Task<void> fetch(qint64 port, QString token, QString destination, int *status)
{
    ChannelLink link;
    ChannelRegistry registry(link.host());
    DirectTransferDownloadClient client([&registry](const QVariantMap &event) {
        registry.send(channel::kFileIngressReceiveEvents, event);
    });
    client.addMethods(registry.methods(channel::kFileIngress));
    registry.create();
    FileIngressPlatformBridge bridge(link.library());

    NativeDownloadRequest request;
    request.requestId = QStringLiteral("bench@127.0.0.1");
    request.scheme = QStringLiteral("http");
    request.host = QStringLiteral("127.0.0.1");
    request.port = port;
    request.path = QStringLiteral("/native-transfer/bench");
    request.destinationPath = destination;
    request.headers = {{QStringLiteral("x-paxlume-device-id"), kDevice},
        {QStringLiteral("x-paxlume-transfer-token"), token}};
    const auto started = std::chrono::steady_clock::now();
    try {
        const auto result = co_await bridge.downloadDirectTransfer(request, {});
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
        std::printf("%lld %.3f\n", static_cast<long long>(result ? result->fileSizeBytes : 0),
            seconds.count());
        *status = 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "fetch: %s\n", error.what());
        *status = 1;
    }
    QCoreApplication::exit(*status);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args.at(1) == QLatin1String("serve"))
        return serve(args.at(2), args.at(3));
    if (args.size() == 5 && args.at(1) == QLatin1String("fetch")) {
        int status = 1;
        auto task = fetch(args.at(2).toLongLong(), args.at(3), args.at(4), &status);
        app.exec();
        return status;
    }
    std::fprintf(stderr,
        "usage: bench_direct_transfer serve <dir> <file> | fetch <port> <token> <destination>\n");
    return 2;
}
