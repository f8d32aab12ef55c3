#pragma once

#include "core/services/dns_sd/dns_sd_backend.h"

#include <memory>

namespace paxlume {

class AvahiQtPoll;

// DNS-SD through avahi-daemon with libavahi-client, driven by the Qt event loop.
//
// Linux specifics behind the DnsSdBackend contract:
// - Avahi reports a service once per interface and protocol. The browser folds these into one
//   service: found with the first instance, lost only when the last one goes, and resolved to
//   the best address among them (IPv4 first, then routable IPv6, then link-local IPv6).
// - An instance name longer than a DNS label (63 bytes) is cut at a UTF-8 character boundary;
//   on a name collision the service is registered again under Avahi's alternative name
//   ("Name #2"), so that devices with the same name stay visible.
// - A TXT string holds at most 255 bytes on the wire; longer entries are cut at a character
//   boundary, and so are entries read from the network.
// - Without a running avahi-daemon, start() fails with a DnsSdError that says so.
//
// libavahi-client makes short synchronous D-Bus calls to the local daemon inside its API
// (connecting, committing a group, creating a browser); everything else is event-driven.
class AvahiDnsSdBackend final : public DnsSdBackend {
public:
    AvahiDnsSdBackend();
    ~AvahiDnsSdBackend() override;

    std::unique_ptr<DnsSdAdvertiser> createAdvertiser(DnsSdService service) override;
    std::unique_ptr<DnsSdBrowser> createBrowser(QString type) override;

private:
    std::shared_ptr<AvahiQtPoll> _poll;
};

} // namespace paxlume
