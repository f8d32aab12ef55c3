#pragma once

// Steps that multi-host tests take with hosts in engine mode: reading texts and device-id
// listings out of events, starting two engines that list each other, and pairing them. A step
// that goes wrong fails the current test (check QTest::currentTestFailed() after it).

#include "support/test_host_process.h"

#include <QStringList>

#include <optional>

namespace paxlume::test {

constexpr int kSeeTimeoutMs = 60000;

// The text under `key`, or empty when absent or no text.
QString jsonText(const Json &value, const char *key);

// The device ids that a snapshot event of `stream` lists under `key` (entries are ids or
// objects with a "deviceId"); none for any other event.
std::optional<QStringList> listedIds(const Json &event, const char *stream, const char *key);

// Waits for a snapshot event of `stream` whose `key` lists `deviceIds` (or, with `exactly`,
// lists exactly `deviceIds`).
bool waitForListing(TestHostProcess &host, const char *stream, const char *key,
    const QStringList &deviceIds, bool exactly, qsizetype from = 0);

// Both hosts' engines created, onboarded as "Alpha" and "Bravo" and listing each other; their
// device ids in host order (empty after a failure).
QStringList startEnginesThatSeeEachOther(TestHostProcess &one, TestHostProcess &two);

// `requester` asks, `responder` approves; both then list each other as paired and connected.
void pairEngines(TestHostProcess &requester, const QString &requesterId, TestHostProcess &responder,
    const QString &responderId);

} // namespace paxlume::test
