#pragma once

// The native download client of the plain direct route: one HTTP GET per download, its body
// written to a temporary file beside the destination and renamed into place, with stage events
// for the library ("first_byte", "progress", "headers", "complete", "error") and cancellation.
//
// Everything runs on the main loop. Redirects are never followed (the request carries the
// transfer token, which must not travel to a host the peer names); no proxy, cookie or cache
// takes part; the reply's read buffer is bounded, so a slow disk slows the socket instead of
// filling memory. Headers, tokens and paths are never logged.

#include "contract/native_download_request.h"

#include <QHash>
#include <QMap>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <functional>

namespace paxlume {
class MethodReply;
} // namespace paxlume

namespace paxlume::host {

class MethodTable;

struct DirectTransferDownloadOptions {
    // Without a byte received for this long, the download fails.
    std::chrono::milliseconds idleTimeout {30'000};
    // A download still running after this long fails.
    std::chrono::milliseconds totalTimeout {1'800'000};
};

class DirectTransferDownloadClient : public QObject {
    Q_OBJECT

public:
    using Options = DirectTransferDownloadOptions;
    // Sends one stage event to the library (dropped when nobody listens).
    using EventSender = std::function<void(const QVariantMap &event)>;

    // The most of the body held in memory between the socket and the file.
    static constexpr qint64 kReadBufferBytes = 512 * 1024;

    explicit DirectTransferDownloadClient(
        EventSender sendEvent, Options options = {}, QObject *parent = nullptr);
    ~DirectTransferDownloadClient() override;

    // Checks the request, cancels a running download of the same request id, then starts;
    // `reply` is answered once: with the result map, "bad_args", "file_ingress_failed" or
    // "transfer_cancelled".
    void start(NativeDownloadRequest request, MethodReply reply);
    // Cancels the running download of `requestId`, if any (it answers "transfer_cancelled").
    void cancel(const QString &requestId);

    int runningDownloads() const { return int(_running.size()); }

    // "downloadDirectTransfer" and "cancelDirectTransferDownload" on "paxlume/file_ingress".
    void addMethods(MethodTable &table);

private:
    class Download;
    friend class Download;

    void _ended(Download *download);

    EventSender _sendEvent;
    Options _options;
    QNetworkAccessManager _network;
    QHash<QString, Download *> _running;
};

} // namespace paxlume::host
