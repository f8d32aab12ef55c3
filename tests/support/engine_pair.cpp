#include "support/engine_pair.h"

namespace paxlume::test {

EnginePair::EnginePair()
    : a(std::make_unique<EngineSide>(0, QStringLiteral("Alpha"), QStringLiteral("127.0.0.2"), bus))
    , b(std::make_unique<EngineSide>(1, QStringLiteral("Bravo"), QStringLiteral("127.0.0.3"), bus))
{
}

EnginePair::~EnginePair()
{
    driver.stop(*a);
    driver.stop(*b);
}

bool EnginePair::pair()
{
    if (!settle([&] { return a->discovered(b->deviceId()) && b->discovered(a->deviceId()); }))
        return false;
    const auto session = run((*a)->requestPairing(*a->discovered(b->deviceId())));
    if (!session || (*b)->incomingPairingSessions().size() != 1)
        return false;
    if (!run((*b)->acceptIncomingSession((*b)->incomingPairingSessions().first())))
        return false;
    return settle(
        [&] { return a->isConnectedTo(b->deviceId()) && b->isConnectedTo(a->deviceId()); }, 100);
}

} // namespace paxlume::test
