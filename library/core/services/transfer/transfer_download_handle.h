#pragma once

// The cancellation handle of one incoming file download, and the download's result.
//
// The engine creates a handle per download, keeps a copy so that the transfer can be cancelled,
// and passes a copy to SyncHttpClient::downloadFile. Copies share one state. While an attempt
// runs, the handle holds what cancel() has to stop at once: the attempt's connection, the
// listener waiting on its body and the open destination file, or, on the native route, the
// operation that cancels the host's download.

#include "core/services/sync_exceptions.h"
#include "core/services/transfer/transfer_file_sink.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace paxlume {

struct DownloadedTransferFile {
    // The destination path, or for the native route the path the host reports.
    QString path;
    // The size the sender declared, else the size of the written file.
    qint64 fileSizeBytes = 0;
    // The sender's declared SHA-256, "" when it declared none; the engine verifies the file.
    QString checksumSha256;
};

class TransferDownloadHandle {
public:
    // The connection of an attempt.
    class Connection {
    public:
        virtual ~Connection() = default;
        // Drops the connection at once, without a TLS close; whoever waits on it wakes up.
        virtual void closeForcibly() = 0;
    };

    // What waits on the answer's body. stop() ends that wait; the waiter resumes on a later
    // loop turn, never inside stop().
    class BodyListener {
    public:
        virtual ~BodyListener() = default;
        virtual void stop() = 0;
    };

    using NativeCancel = std::function<QCoro::Task<void>()>;

    TransferDownloadHandle();

    // Set once by cancel(), never cleared.
    bool isCancelled() const;
    // Throws cancelledFailure() once the handle is cancelled: a download checks it after every
    // suspension.
    void throwIfCancelled() const;
    // What a cancelled download ends with: TransferCancelledException "Transfer cancelled.".
    static TransferCancelledException cancelledFailure();

    // Does nothing when already cancelled. Otherwise marks the handle cancelled, stops the body
    // listener, closes the destination file (a failure of the close is ignored), drops the
    // connection and awaits the native cancel when one is set. The running download then ends
    // with TransferCancelledException; cancel() never waits for that.
    QCoro::Task<void> cancel() const;

    // Holds the attempt's parts; on a handle that is already cancelled they are stopped, closed
    // and dropped at once instead. Any part may be null.
    void attach(std::shared_ptr<Connection> connection, std::shared_ptr<TransferFileSink> sink,
        std::shared_ptr<BodyListener> listener) const;
    // For each native attempt: how to cancel the host's download.
    void setNativeCancel(NativeCancel nativeCancel) const;
    // Forgets the connection, listener, file and native cancel.
    void detach() const;

    // Whether anything is attached (connection, listener, file or native cancel).
    bool isAttached() const;

private:
    struct State;
    static QCoro::Task<void> _cancel(std::shared_ptr<State> state);

    std::shared_ptr<State> _state;
};

} // namespace paxlume
