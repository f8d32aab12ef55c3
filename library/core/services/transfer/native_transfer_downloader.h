#pragma once

// The host program's native download client, as the direct transfer route of a download uses
// it. The core never talks over channels itself: the shell adapts the file-ingress channel
// bridge to this interface (FileIngressNativeDownloader), and tests script it directly.

#include "contract/native_download_request.h"

#include <QCoroTask>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace paxlume {

// What the host reports after a finished native download.
struct NativeReceiveDownloadResult {
    QString tempPath; // where the received file now lies
    QString fileName;
    qint64 fileSizeBytes = 0;
    QString checksumSha256;
    std::optional<QString> mimeType;
};

// (bytes received, total bytes), both whole numbers; the total is 0 when the host has none.
using DownloadProgressCallback = std::function<void(qint64 bytesReceived, qint64 totalBytes)>;

// The host ended a native download with an error answer. `code` is "transfer_cancelled" when
// the download was cancelled; `message` may be empty. A host without a native download client
// gives an empty code and message.
class NativeTransferDownloadError : public std::runtime_error {
public:
    // what() names the code only: the message is the host's text.
    NativeTransferDownloadError(QString code, QString message)
        : std::runtime_error("Native download failed with code \"" + code.toStdString() + "\".")
        , _code(std::move(code))
        , _message(std::move(message))
    {
    }

    const QString &code() const { return _code; }
    const QString &message() const { return _message; }

    static inline const QString kCancelledCode = QStringLiteral("transfer_cancelled");

private:
    QString _code;
    QString _message;
};

class NativeTransferDownloader {
public:
    virtual ~NativeTransferDownloader() = default;

    // Runs one download in the host and completes when it has ended: the result, or none when
    // the host gave none. `onProgress` receives the host's progress while the call runs. A host
    // error fails with NativeTransferDownloadError.
    virtual QCoro::Task<std::optional<NativeReceiveDownloadResult>> downloadDirectTransfer(
        NativeDownloadRequest request, DownloadProgressCallback onProgress)
        = 0;

    // Asks the host to stop the download; the running call then fails with the code
    // "transfer_cancelled". A host without a native download client is ignored.
    virtual QCoro::Task<void> cancelDirectTransferDownload(QString requestId) = 0;
};

} // namespace paxlume
