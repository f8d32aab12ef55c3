/*
 * Runs two engines against each other by polling: each wait advances both manual clocks and lets
 * the event loop carry the traffic between them. Starting, stopping and pairing all go through
 * that wait, so neither engine stands still while the other works. Both sides must therefore exist
 * during any wait, though either may have no engine. Pairing needs both engines started first.
 */
#include "support/engine_pair.h"

#include <QTest>

namespace paxlume::test {

EngineSide::EngineSide(
    int identityIndex, QString name, QString address, const std::shared_ptr<FakeDnsSdBus> &bus)
    : name(std::move(name))
    , address(std::move(address))
    , dnsSd(bus->backend(this->address))
{
    bed.seedIdentity(this->name, identityIndex);
}

QString EngineSide::peerToken(const QString &deviceId) const
{
    // Matches part of the key, so anything the store puts before `peer_token_` does not matter.
    for (auto it = bed.secrets->items.cbegin(); it != bed.secrets->items.cend(); ++it) {
        if (it.key().contains(QStringLiteral("peer_token_") + deviceId))
            return it.value();
    }
    return {};
}

EnginePair::EnginePair()
    : a(std::make_unique<EngineSide>(0, QStringLiteral("Alpha"), QStringLiteral("127.0.0.2"), bus))
    , b(std::make_unique<EngineSide>(1, QStringLiteral("Bravo"), QStringLiteral("127.0.0.3"), bus))
{
}

EnginePair::~EnginePair()
{
    stop(*a);
    stop(*b);
}

bool EnginePair::settle(const std::function<bool()> &done, qint64 stepMs, int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            // With a `stepMs` of 100, ten rounds move both clocks by one second, while `timeoutMs`
            // counts real time.
            a->bed.scheduler.advanceMs(stepMs);
            b->bed.scheduler.advanceMs(stepMs);
            return done();
        },
        timeoutMs);
}

void EnginePair::start(EngineSide &side)
{
    SyncEnginePlatform platform = side.bed.platform();
    // Replaces the bed's own backend, which the other side is not on, with this side's one on the
    // shared bus.
    platform.dnsSd = side.dnsSd;
    side.engine = run(SyncEngineService::create(std::move(platform)));
    if (side.engine->isOnboarded())
        run(side.engine->initialize());
    else
        run(side.engine->completeOnboarding(side.name));
}

void EnginePair::stop(EngineSide &side)
{
    // An engine already stopping is not shut down a second time, only destroyed; a side without an
    // engine passes through unchanged.
    if (side.engine && !side.engine->isStopping())
        run(side.engine->shutdown());
    side.engine.reset();
}

std::optional<DiscoveredPeer> EnginePair::discovered(
    EngineSide &side, const QString &deviceId) const
{
    for (const DiscoveredPeer &peer : side->discoveredPeers()) {
        if (peer.deviceId == deviceId)
            return peer;
    }
    return std::nullopt;
}

bool EnginePair::connectedTo(EngineSide &side, const QString &deviceId) const
{
    return side->syncSnapshot().connectedDeviceIds.contains(deviceId);
}

bool EnginePair::pair()
{
    // Discovery must hold both ways before the request. No loop turn follows before the peer is
    // looked up again, so dereferencing it below is sound.
    if (!settle([&] { return discovered(*a, b->deviceId()) && discovered(*b, a->deviceId()); }))
        return false;
    const auto session = run((*a)->requestPairing(*discovered(*a, b->deviceId())));
    // Exactly one incoming session is accepted, so one left over from an earlier request makes
    // this return false.
    if (!session || (*b)->incomingPairingSessions().size() != 1)
        return false;
    if (!run((*b)->acceptIncomingSession((*b)->incomingPairingSessions().first())))
        return false;
    // Each side reports only its own view of the connection, so both are asked; the 100 ms steps
    // let manual timers come due meanwhile.
    return settle(
        [&] { return connectedTo(*a, b->deviceId()) && connectedTo(*b, a->deviceId()); }, 100);
}

} // namespace paxlume::test
