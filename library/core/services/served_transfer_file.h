#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroAsyncGenerator>
#include <QCoroTask>

#include <functional>
#include <optional>

namespace paxlume {

// One outgoing file as the download route serves it (built by the owner of the transfers).
struct ServedTransferFile {
    // When present the answer carries "content-length: fileSizeBytes".
    std::optional<QString> path;
    // The content in order. Pulled one chunk at a time, only as fast as the receiver takes it.
    QCoro::AsyncGenerator<QByteArray> stream;
    QString fileName;
    qint64 fileSizeBytes = 0;
    // Lower-case hexadecimal; may be empty.
    QString checksumSha256;
    // None sends "application/octet-stream".
    std::optional<QString> contentType;

    // After each chunk is handed to the answer: (bytes sent so far, fileSizeBytes).
    std::function<void(qint64, qint64)> onProgress;
    // Once, with the SHA-256 of what was streamed, when the whole stream was read.
    std::function<QCoro::Task<void>(QString)> onDigest;
    // Exactly once at the end: true after a full read, false when the receiver went away or
    // the stream failed.
    std::function<QCoro::Task<void>(bool)> onComplete;
};

} // namespace paxlume
