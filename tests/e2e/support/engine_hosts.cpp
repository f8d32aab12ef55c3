/*
 * Drives two test hosts by JSON commands and judges the outcome mostly by the snapshot events they
 * emit, since a reply alone does not show that the other side has caught up. Each wait goes
 * through waitForListing(), which uses listedIds() to pick one stream's snapshot and read ids out
 * of it. startEnginesThatSeeEachOther() must come first: pairEngines() needs initialized engines
 * that have discovered each other, and the ids it returns. Failures are recorded with Qt Test and
 * the function returns early, so the caller has to look at the test's state before going on.
 */
#include "support/engine_hosts.h"

#include <QTest>

#include <algorithm>

namespace paxlume::test {

QString jsonText(const Json &value, const char *key)
{
    const auto found = value.find(key);
    return found != value.end() && found->is_string() ? fromStdString(found->get<std::string>())
                                                      : QString();
}

// An empty optional means "not this kind of event", while an empty list means a matching snapshot
// that lists nothing; waitForListing() relies on the difference when it waits for an exact,
// possibly empty, set.
std::optional<QStringList> listedIds(const Json &event, const char *stream, const char *key)
{
    if (event.value("event", "") != "snapshot" || event.value("stream", "") != stream)
        return std::nullopt;
    QStringList ids;
    // at() throws when the snapshot has no such key, so a misspelt key shows up as an exception
    // and not as a time-out.
    for (const Json &entry : event.at("snapshot").at(key))
        ids.append(entry.is_string() ? fromStdString(entry.get<std::string>())
                                     : jsonText(entry, "deviceId"));
    return ids;
}

bool waitForListing(TestHostProcess &host, const char *stream, const char *key,
    const QStringList &deviceIds, bool exactly, qsizetype from)
{
    const auto matches = [&](const Json &event) {
        const auto ids = listedIds(event, stream, key);
        if (!ids)
            return false;
        // List equality also compares order and duplicates, so with two or more ids the caller
        // must give them in the order the host lists them.
        if (exactly)
            return *ids == deviceIds;
        // Other devices in the listing do no harm here, and an empty `deviceIds` is met by the
        // first snapshot of the stream.
        return std::all_of(deviceIds.begin(), deviceIds.end(),
            [&](const QString &id) { return ids->contains(id); });
    };
    return host.waitForEvent(matches, kSeeTimeoutMs, from) >= 0;
}

QStringList startEnginesThatSeeEachOther(TestHostProcess &one, TestHostProcess &two)
{
    QStringList deviceIds;
    // Ids are appended in host order, so at(0) belongs to `one` and at(1) to `two`; the crosswise
    // check below depends on it.
    for (TestHostProcess *host : {&one, &two}) {
        const auto created = host->request(Json {{"cmd", "engineCreate"}}, 60000);
        if (!created || !created->value("ok", false)) {
            QTest::qFail(
                created ? jsonToCompactText(*created).constData() : "no reply to engineCreate",
                __FILE__, __LINE__);
            return {};
        }
        deviceIds.append(jsonText(*created, "deviceId"));
        const auto initialized = host->request(Json {{"cmd", "engineInitialize"}});
        if (!initialized || !initialized->value("ok", false)) {
            QTest::qFail("engineInitialize failed", __FILE__, __LINE__);
            return {};
        }
    }
    const auto onboardOne
        = one.request(Json {{"cmd", "engineOnboard"}, {"deviceName", "Alpha"}}, 60000);
    const auto onboardTwo
        = two.request(Json {{"cmd", "engineOnboard"}, {"deviceName", "Bravo"}}, 60000);
    if (!onboardOne || !onboardOne->value("ok", false) || !onboardTwo
        || !onboardTwo->value("ok", false)) {
        QTest::qFail("an engine was not onboarded", __FILE__, __LINE__);
        return {};
    }
    // Both waits search from the first event, so a peer that was discovered while the other host
    // was still onboarding counts too.
    if (!waitForListing(one, "dashboard", "discoveredPeers", {deviceIds.at(1)}, false)
        || !waitForListing(two, "dashboard", "discoveredPeers", {deviceIds.at(0)}, false)) {
        QTest::qFail("the hosts did not list each other", __FILE__, __LINE__);
        return {};
    }
    return deviceIds;
}

void pairEngines(TestHostProcess &requester, const QString &requesterId, TestHostProcess &responder,
    const QString &responderId)
{
    // Marks the end of both event lists before anything is sent. With 12 events recorded so far,
    // the waits below start at index 12, so a snapshot from an earlier pairing cannot satisfy
    // them.
    const qsizetype requesterFrom = requester.events().size();
    const qsizetype responderFrom = responder.events().size();
    const auto requested = requester.request(
        Json {{"cmd", "engineRequestPairing"}, {"deviceId", toStdString(responderId)}}, 30000);
    QVERIFY2(requested && requested->value("ok", false),
        requested ? jsonToCompactText(*requested).constData() : "no reply to the request");
    QVERIFY2(
        !jsonText(*requested, "sessionId").isEmpty(), jsonToCompactText(*requested).constData());
    // The responder lists the request before it answers it.
    QVERIFY(waitForListing(
        responder, "pairing", "incomingSessions", {requesterId}, false, responderFrom));
    const auto accepted = responder.request(
        Json {{"cmd", "engineAcceptPairing"}, {"deviceId", toStdString(requesterId)}}, 30000);
    // "ok" and "paired" are separate: the driver reports an approval that the engine turned down
    // as "paired" false and does not raise an error for it.
    QVERIFY2(accepted && accepted->value("ok", false) && accepted->value("paired", false),
        accepted ? jsonToCompactText(*accepted).constData() : "no reply to the approval");

    // The exact match also fails the test when the requester still has another paired device.
    QVERIFY2(waitForListing(requester, "dashboard", "peers", {responderId}, true, requesterFrom),
        "the requester did not store the pairing");
    // The settled sets: after simultaneous dials they can flap briefly.
    QVERIFY2(waitForListing(
                 requester, "syncState", "connectedDeviceIds", {responderId}, true, requesterFrom),
        "the requester is not connected to the responder");
    QVERIFY2(waitForListing(
                 responder, "syncState", "connectedDeviceIds", {requesterId}, true, responderFrom),
        "the responder is not connected to the requester");
}

} // namespace paxlume::test
