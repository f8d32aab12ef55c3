/*
 * Ends a listener's registration when its Subscription is cancelled, overwritten or destroyed. The
 * stream's core is held weakly, so a Subscription may outlive the stream.
 */
#include "core/async/broadcast_stream.h"

namespace paxlume {

Subscription::Subscription(
    std::weak_ptr<detail::BroadcastCoreBase> core, std::shared_ptr<detail::ListenerBase> listener)
    : _core(std::move(core))
    , _listener(std::move(listener))
{
}

Subscription &Subscription::operator=(Subscription &&other) noexcept
{
    if (this != &other) {
        cancel();
        _core = std::move(other._core);
        _listener = std::move(other._listener);
    }
    return *this;
}

Subscription::~Subscription()
{
    cancel();
}

void Subscription::cancel()
{
    if (!_listener)
        return;
    // Both members are emptied before detach runs, so a repeated or re-entrant cancel stops at the
    // check above.
    auto listener = std::exchange(_listener, {});
    const bool wasActive = listener->active;
    listener->active = false;
    // Nothing is detached when the stream is gone or the listener was already inactive.
    if (auto core = std::exchange(_core, {}).lock(); core && wasActive)
        core->detach(listener->id);
}

bool Subscription::isActive() const
{
    return _listener && _listener->active;
}

} // namespace paxlume
