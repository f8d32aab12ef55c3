#pragma once

#include <avahi-common/watch.h>

namespace paxlume {

// Runs Avahi's client library on the Qt event loop: file descriptor watches become
// QSocketNotifiers and timeouts become single-shot QTimers, so every Avahi callback is called
// from the loop's own thread, between other events. No thread, no blocking poll.
//
// Must outlive every AvahiClient created with api().
class AvahiQtPoll {
public:
    AvahiQtPoll();
    ~AvahiQtPoll() = default;
    AvahiQtPoll(const AvahiQtPoll &) = delete;
    AvahiQtPoll &operator=(const AvahiQtPoll &) = delete;

    const AvahiPoll *api() const { return &_api; }

private:
    AvahiPoll _api;
};

} // namespace paxlume
