#pragma once

// The engine's host interfaces: the library's channel bridges (platform_channels.h) themselves,
// and the application lifecycle as Qt GUI reports it.

#include "core/services/host/host_interfaces.h"
#include "core/services/platform_channels.h"

#include <memory>

namespace paxlume {

struct ChannelBridges {
    std::shared_ptr<ClipboardPlatformBridge> clipboard;
    std::shared_ptr<NotificationBridge> notifications;
    std::shared_ptr<FileIngressPlatformBridge> fileIngress;
    std::shared_ptr<NetworkPlatformBridge> network;

    // One bridge of each kind over `messenger`.
    static ChannelBridges over(Messenger messenger);
};

// The host as the engine sees it, through the bridges; the lifecycle is QGuiApplication's, and
// the file picker gives nothing (no part of the application picks files through the engine).
HostInterfaces channelHostInterfaces(ChannelBridges bridges);

} // namespace paxlume
