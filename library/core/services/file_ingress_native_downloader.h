#pragma once

#include "core/services/platform_channels.h"
#include "core/services/transfer/native_transfer_downloader.h"

namespace paxlume {

// The host's native download client over the file-ingress channel. Host error answers become
// NativeTransferDownloadError with the host's code and message; a host without the channel, or
// one that answers with a value of the wrong kind, gives an error without code or message.
class FileIngressNativeDownloader final : public NativeTransferDownloader {
public:
    // `bridge` must outlive every call started through this object.
    explicit FileIngressNativeDownloader(FileIngressPlatformBridge &bridge)
        : _bridge(bridge)
    {
    }

    QCoro::Task<std::optional<NativeReceiveDownloadResult>> downloadDirectTransfer(
        NativeDownloadRequest request, DownloadProgressCallback onProgress) override;
    QCoro::Task<void> cancelDirectTransferDownload(QString requestId) override;

private:
    FileIngressPlatformBridge &_bridge;
};

} // namespace paxlume
