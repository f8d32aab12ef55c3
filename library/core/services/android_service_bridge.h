#pragma once

// AndroidServiceBridge is not used on Linux: it hands over the texts a phone queued for a chosen
// device, and a desktop queues none, so the pending shares consumed at start-up are only the file
// manager's, read through FileIngressPlatformBridge (platform_channels.h).
