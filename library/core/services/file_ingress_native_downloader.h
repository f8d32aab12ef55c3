#pragma once

#include "core/services/platform_channels.h"
#include "core/services/transfer/native_transfer_downloader.h"

#include <memory>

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
    // Keeps `bridge` alive as long as this object.
    explicit FileIngressNativeDownloader(std::shared_ptr<FileIngressPlatformBridge> bridge)
        : _owner(std::move(bridge))
        , _bridge(*_owner)
    {
    }

    QCoro::Task<std::optional<NativeReceiveDownloadResult>> downloadDirectTransfer(
        NativeDownloadRequest request, DownloadProgressCallback onProgress) override;
    QCoro::Task<void> cancelDirectTransferDownload(QString requestId) override;

private:
    std::shared_ptr<FileIngressPlatformBridge> _owner;
    FileIngressPlatformBridge &_bridge;
};

} // namespace paxlume
