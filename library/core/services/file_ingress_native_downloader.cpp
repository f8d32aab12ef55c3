/*
 * Passes download requests on to the channel bridge and rewrites three kinds of channel exception,
 * so callers handle one error type.
 */
#include "core/services/file_ingress_native_downloader.h"

#include "channels/channel_errors.h"

namespace paxlume {

namespace {

// The task is taken by value, so this coroutine's frame owns it until it ends. Awaiting it inside
// the try block lets its exceptions be caught here; other types pass through unchanged.
QCoro::Task<std::optional<NativeReceiveDownloadResult>> translateHostErrors(
    QCoro::Task<std::optional<NativeReceiveDownloadResult>> download)
{
    try {
        co_return co_await std::move(download);
    } catch (const PlatformException &error) {
        throw NativeTransferDownloadError(error.code(), error.message());
    } catch (const MissingChannelException &) {
        throw NativeTransferDownloadError({}, {});
    } catch (const UnexpectedReplyError &) {
        throw NativeTransferDownloadError({}, {});
    }
}

} // namespace

QCoro::Task<std::optional<NativeReceiveDownloadResult>>
FileIngressNativeDownloader::downloadDirectTransfer(
    NativeDownloadRequest request, DownloadProgressCallback onProgress)
{
    return translateHostErrors(
        _bridge.downloadDirectTransfer(std::move(request), std::move(onProgress)));
}

QCoro::Task<void> FileIngressNativeDownloader::cancelDirectTransferDownload(QString requestId)
{
    // Not wrapped: a failed cancel reaches the caller as the bridge's own exception.
    return _bridge.cancelDirectTransferDownload(std::move(requestId));
}

} // namespace paxlume
