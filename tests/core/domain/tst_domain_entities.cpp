/*
 * Pins how the device, pairing, clipboard and snapshot records read and write JSON, together with
 * their small value rules: copying with changes, expiry, ordering, enum names and number
 * conversion. Table-driven slots take rows from their _data twin and pass them to shared helpers,
 * while the other slots build records directly. Where compact JSON is compared here, the match is
 * byte for byte, so renaming, adding or reordering a field changes the expected literals. Slots
 * share no state, and time comes from a ManualClock except in the one slot that reads the system
 * clock.
 */
#include "core/domain/entities/discovered_peer.h"
#include "core/domain/entities/sync_entities.h"
#include "core/domain/entities/sync_models.h"
#include "support/record_test_support.h"

#include <QTest>

using namespace paxlume;

using paxlume::test::RoundTrip;
using paxlume::test::roundTrip;

namespace {

// The view takes its length from the terminating null, so a literal with an embedded null would be
// cut off there.
Json parse(const char *text)
{
    return parseJsonText(QByteArrayView(text));
}
QByteArray compact(const Json &json)
{
    return jsonToCompactText(json);
}

// The values are matched by position, so they depend on the member order of DeviceIdentity: id,
// name, platform, certificate fingerprint, then no account. Swapping two text members would still
// compile and quietly change what the tests below mean.
DeviceIdentity sampleIdentity()
{
    return DeviceIdentity {"d-1", "Desk", "Linux", "ab12", std::nullopt};
}

} // namespace

class TestDomainEntities : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A row holds a record type, the input JSON and the text expected after reading and writing it
    // back. The columns must exist before the first newRow, so the helper is called first.
    void defaultsAndKeyOrder_data()
    {
        test::addRoundTripColumns();

        QTest::newRow("identity defaults")
            << roundTrip<DeviceIdentity>() << QByteArray("{}")
            << QByteArray(
                   R"({"deviceId":"","displayName":"","platform":"","certFingerprint":"","accountFingerprint":null})");
        // Input keys arrive as account, platform, id and leave in the record's own order, with the
        // two absent texts filled in as empty.
        QTest::newRow("identity keeps order whatever the input order")
            << roundTrip<DeviceIdentity>()
            << QByteArray(R"({"accountFingerprint":"f","platform":"Linux","deviceId":"d"})")
            << QByteArray(
                   R"({"deviceId":"d","displayName":"","platform":"Linux","certFingerprint":"","accountFingerprint":"f"})");
        // A null nested record reads like an empty object: identity comes back with its five keys
        // at their defaults, not as null.
        QTest::newRow("paired peer defaults, nested identity from empty map")
            << roundTrip<PairedPeer>() << QByteArray(R"({"identity":null})")
            << QByteArray(
                   R"({"identity":{"deviceId":"","displayName":"","platform":"","certFingerprint":"","accountFingerprint":null},"host":"","port":0,"token":"","pairedAtMs":0,"updatedAtMs":0,"customName":null})");
        // The absent peer is written as a full default identity, whereas the optional
        // accountFingerprint inside it is written as null.
        QTest::newRow("pairing session")
            << roundTrip<PairingSession>()
            << QByteArray(
                   R"({"sessionId":"s","code":"012345","createdAtMs":1700000000000,"expiresAtMs":1700000120000})")
            << QByteArray(
                   R"({"sessionId":"s","code":"012345","createdAtMs":1700000000000,"expiresAtMs":1700000120000,"peer":{"deviceId":"","displayName":"","platform":"","certFingerprint":"","accountFingerprint":null}})");
        QTest::newRow("clipboard event defaults")
            << roundTrip<ClipboardSyncEvent>() << QByteArray("{}")
            << QByteArray(
                   R"({"eventId":"","sourceDeviceId":"","createdAtMs":0,"text":"","textHash":"","isSensitive":false,"isManual":false})");
        QTest::newRow("clipboard event keeps large integers exact")
            << roundTrip<ClipboardSyncEvent>()
            << QByteArray(
                   R"({"createdAtMs":9007199254740993,"text":"h\u00e9\n","isSensitive":true})")
            << QByteArray("{\"eventId\":\"\",\"sourceDeviceId\":\"\",\"createdAtMs\":"
                          "9007199254740993,\"text\":\"h\xc3\xa9\\n\",\"textHash\":\"\","
                          "\"isSensitive\":true,\"isManual\":false}");
        QTest::newRow("history defaults to local")
            << roundTrip<HistoryEntry>() << QByteArray("{}")
            << QByteArray(
                   R"({"eventId":"","text":"","sourceDeviceId":"","sourceLabel":"","createdAtMs":0,"direction":"local"})");
        QTest::newRow("history remote")
            << roundTrip<HistoryEntry>() << QByteArray(R"({"direction":"remote"})")
            << QByteArray(
                   R"({"eventId":"","text":"","sourceDeviceId":"","sourceLabel":"","createdAtMs":0,"direction":"remote"})");
        QTest::newRow("pending unpair defaults")
            << roundTrip<PendingRemoteUnpair>() << QByteArray("{}")
            << QByteArray(
                   R"({"deviceId":"","host":"","port":0,"certFingerprint":"","token":"","createdAtMs":0,"updatedAtMs":0})");
    }

    void defaultsAndKeyOrder() { test::verifyRoundTripRow(); }

    // The last column separates two kinds of bad input: it is true for a text that names no enum
    // value and false for a value of the wrong JSON type. An enum given as a number belongs to the
    // second kind.
    void strictness_data()
    {
        test::addStrictnessColumns();

        QTest::newRow("fractional integer")
            << roundTrip<ClipboardSyncEvent>() << QByteArray(R"({"createdAtMs":1.5e12})") << false;
        // The value is whole, but the written form is that of a floating-point number, so it is
        // listed with 1.5e12 and not read as port 1.
        QTest::newRow("integer written as 1.0")
            << roundTrip<PairedPeer>() << QByteArray(R"({"port":1.0})") << false;
        QTest::newRow("integer as text")
            << roundTrip<ClipboardSyncEvent>() << QByteArray(R"({"createdAtMs":"1"})") << false;
        // This is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one; a plain
        // cast would turn it into -1.
        QTest::newRow("integer beyond 64 bits")
            << roundTrip<ClipboardSyncEvent>()
            << QByteArray(R"({"createdAtMs":18446744073709551615})") << false;
        QTest::newRow("flag as 1")
            << roundTrip<ClipboardSyncEvent>() << QByteArray(R"({"isManual":1})") << false;
        QTest::newRow("flag as text")
            << roundTrip<ClipboardSyncEvent>() << QByteArray(R"({"isSensitive":"true"})") << false;
        QTest::newRow("text as number")
            << roundTrip<DeviceIdentity>() << QByteArray(R"({"deviceId":5})") << false;
        QTest::newRow("nested record as text")
            << roundTrip<PairedPeer>() << QByteArray(R"({"identity":"d-1"})") << false;
        QTest::newRow("record that is a list")
            << roundTrip<DeviceIdentity>() << QByteArray("[]") << false;
        QTest::newRow("unknown enum name")
            << roundTrip<HistoryEntry>() << QByteArray(R"({"direction":"sideways"})") << true;
        QTest::newRow("enum as number")
            << roundTrip<HistoryEntry>() << QByteArray(R"({"direction":1})") << false;
    }

    void strictness() { test::verifyStrictnessRow(); }

    // The token is given as a number to force a type error. The message must name the field, so
    // the error can be traced, but must not repeat the value, because a token is a secret.
    void errorsNeverCarryValues()
    {
        try {
            PairedPeer::fromJson(parse(R"({"token":12345678901})"));
            QFAIL("expected a type error");
        } catch (const JsonTypeError &error) {
            QVERIFY(QByteArray(error.what()).contains("token"));
            QVERIFY(!QByteArray(error.what()).contains("12345678901"));
        }
    }

    // A change has three states: left out keeps the old value, nullopt clears it, and a value sets
    // it. The account starts as "acc" because keeping and clearing would look the same on an empty
    // field.
    void identityCopyWithKeepsSetsAndClears()
    {
        DeviceIdentity identity = sampleIdentity();
        identity.accountFingerprint = QStringLiteral("acc");

        const auto kept = identity.copyWith({.displayName = QStringLiteral("Laptop")});
        QCOMPARE(kept.displayName, QStringLiteral("Laptop"));
        QCOMPARE(kept.accountFingerprint, std::optional<QString>(QStringLiteral("acc")));
        QCOMPARE(kept.deviceId, identity.deviceId);

        const auto cleared = identity.copyWith({.accountFingerprint = std::nullopt});
        QVERIFY(!cleared.accountFingerprint.has_value());
        QCOMPARE(cleared.displayName, identity.displayName);

        const auto set = cleared.copyWith({.accountFingerprint = QStringLiteral("new")});
        QCOMPARE(set.accountFingerprint, std::optional<QString>(QStringLiteral("new")));
        QCOMPARE(compact(cleared.toJson()),
            QByteArray(
                R"({"deviceId":"d-1","displayName":"Desk","platform":"Linux","certFingerprint":"ab12","accountFingerprint":null})"));
    }

    // By position, 100 is pairedAtMs and 200 is updatedAtMs. The copy moves only the second, to
    // 300, so the pairing time survives a token change.
    void pairedPeerCopyWithKeepsFixedFields()
    {
        const PairedPeer peer {
            sampleIdentity(), "10.0.0.2", 49876, "tok", 100, 200, QStringLiteral("Mine")};
        const auto copy = peer.copyWith({.token = QStringLiteral("tok2"), .updatedAtMs = 300});
        QCOMPARE(copy.token, QStringLiteral("tok2"));
        QCOMPARE(copy.updatedAtMs, 300);
        QCOMPARE(copy.pairedAtMs, 100);
        QCOMPARE(copy.customName, std::optional<QString>(QStringLiteral("Mine")));
        QCOMPARE(peer.token, QStringLiteral("tok")); // the original is untouched
    }

    // Clears one field and sets another in the same call; lastSeenAtMs goes from 5 to 9 while host
    // and port stay.
    void discoveredPeerCopyWith()
    {
        const DiscoveredPeer peer {"d", "n", "h", 49876, "fp", "Linux", QStringLiteral("a"), 5};
        const auto copy = peer.copyWith({.accountFingerprint = std::nullopt, .lastSeenAtMs = 9});
        QVERIFY(!copy.accountFingerprint);
        QCOMPARE(copy.lastSeenAtMs, 9);
        QCOMPARE(copy.port, 49876);
        QCOMPARE(copy.host, QStringLiteral("h"));
    }

    void expiryBoundaries()
    {
        // The expiry instant itself still counts as valid: with expiresAtMs at 1000, neither
        // object is expired at 1000 and both are at 1001.
        ManualClock clock(1'000);
        PairingSession session;
        session.expiresAtMs = 1'000;
        AccountLinkTicket ticket;
        ticket.expiresAtMs = 1'000;
        QVERIFY(!session.isExpired(clock));
        QVERIFY(!ticket.isExpired(clock));
        clock.advanceMs(1);
        QVERIFY(session.isExpired(clock));
        QVERIFY(ticket.isExpired(clock));

        // The clock now stands at 1001, so make drops the ticket although one is passed in. Set
        // back to 999, the same ticket is carried again.
        const auto snapshot
            = AccountSnapshot::make(true, QStringLiteral("a@b.c"), std::nullopt, ticket, clock);
        QVERIFY(!snapshot.accountLinkTicket.has_value());
        clock.setNowMs(999);
        QVERIFY(AccountSnapshot::make(true, std::nullopt, std::nullopt, ticket, clock)
                    .accountLinkTicket);
    }

    void systemClockIsCurrent()
    {
        // The lower bound has to be read before the tested clock. The 60 second margin allows for
        // a slow run yet still catches a wrong unit, since seconds would fall below the bound and
        // microseconds far above it.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const qint64 now = Clock::system().nowMs();
        QVERIFY(now >= before && now - before < 60'000);
    }

    // The ten ticket values are given by position. The kind and version at the head of the payload
    // are not among them; qrPayload adds them itself.
    void qrPayloadIsExact()
    {
        const AccountLinkTicket ticket {"s-1", "c2VjcmV0", "192.168.1.5", 49876, "d-1", "Desk",
            "Linux", "ab12", 1700000000000, 1700000090000};
        QCOMPARE(ticket.qrPayload(),
            QByteArray(
                R"({"kind":"account_link","version":1,"sessionId":"s-1","secret":"c2VjcmV0","host":"192.168.1.5","port":49876,"deviceId":"d-1","displayName":"Desk","platform":"Linux","certFingerprint":"ab12","createdAtMs":1700000000000,"expiresAtMs":1700000090000})"));
    }

    // Both times in the notice come from the clock, 42, and not from the peer's own 1 and 2.
    // Device id and certificate fingerprint are lifted out of the nested identity, while name and
    // platform are dropped.
    void pendingUnpairFromPeer()
    {
        const ManualClock clock(42);
        const PairedPeer peer {sampleIdentity(), "h", 49876, "tok", 1, 2, std::nullopt};
        const auto notice = PendingRemoteUnpair::fromPeer(peer, clock);
        QCOMPARE(compact(notice.toJson()),
            QByteArray(
                R"({"deviceId":"d-1","host":"h","port":49876,"certFingerprint":"ab12","token":"tok","createdAtMs":42,"updatedAtMs":42})"));
    }

    void snapshots()
    {
        SyncStateSnapshot state;
        QCOMPARE(compact(state.toJson()),
            QByteArray(
                R"({"connectedPeers":0,"connectedDeviceIds":[],"lastSyncAt":null,"paused":false,"pendingEvent":null})"));
        // No count is set anywhere: connectedPeers follows from the two ids in the list. The ids
        // keep the order given, b before a, and are not sorted.
        state.connectedDeviceIds = {QStringLiteral("b"), QStringLiteral("a")};
        state.lastSyncAt = 7;
        state.pendingEvent = ClipboardSyncEvent {.eventId = "e"};
        QCOMPARE(compact(state.toJson()),
            QByteArray(
                R"({"connectedPeers":2,"connectedDeviceIds":["b","a"],"lastSyncAt":7,"paused":false,"pendingEvent":{"eventId":"e","sourceDeviceId":"","createdAtMs":0,"text":"","textHash":"","isSensitive":false,"isManual":false}})"));

        // Sessions are ordered by expiry, latest first. The input order early, late, middle is
        // neither sorted nor reversed, so returning it unchanged or merely reversed would fail.
        PairingSession early, late, middle;
        early.sessionId = "early";
        early.expiresAtMs = 1;
        late.sessionId = "late";
        late.expiresAtMs = 3;
        middle.sessionId = "middle";
        middle.expiresAtMs = 2;
        const auto ordered = PairingSnapshot::orderedSessions({early, late, middle});
        QCOMPARE(ordered.at(0).sessionId, QStringLiteral("late"));
        QCOMPARE(ordered.at(1).sessionId, QStringLiteral("middle"));
        QCOMPARE(ordered.at(2).sessionId, QStringLiteral("early"));
    }

    // Enum names match by exact case, so "local" is found and "Local" gives no value.
    void enumTextForms()
    {
        QCOMPARE(
            enumDebugText(ClipboardDirection::remote), QStringLiteral("ClipboardDirection.remote"));
        QCOMPARE(enumFromName<ClipboardDirection>("local"), ClipboardDirection::local);
        QVERIFY(!tryEnumFromName<ClipboardDirection>("Local"));
    }

    // Truncation goes towards zero, so -10.7 gives -10 where rounding down would give -11. NaN and
    // infinity become 0, but the finite 1e30 is held at the qint64 maximum. Casting such values
    // directly is undefined in C++, so they must be caught before the cast.
    void wholeNumbers()
    {
        QCOMPARE(truncateToWhole(10.7), 10);
        QCOMPARE(truncateToWhole(-10.7), -10);
        QCOMPARE(truncateToWhole(std::nan("")), 0);
        QCOMPARE(truncateToWhole(std::numeric_limits<double>::infinity()), 0);
        QCOMPARE(truncateToWhole(1e30), std::numeric_limits<qint64>::max());
    }

    void invalidText()
    {
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, parseJsonText(QByteArrayView("{\"a\":")));
        // The byte ff cannot occur in valid UTF-8, so this fails on encoding although the quotes
        // are balanced. The next check uses valid JSON that is not an object.
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, parseJsonText(QByteArrayView("\"\xff\"")));
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, parseJsonObjectText(QByteArrayView("[1]")));
        // Beyond the range of a double.
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, parseJsonText(QByteArrayView("{\"a\":1e400}")));
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, parseJsonText(QByteArrayView("-1e400")));
    }

    void nestingDepthIsBounded()
    {
        // A depth of 2 gives "[[]]".
        const auto nested
            = [](int depth) { return QByteArray(depth, '[') + QByteArray(depth, ']'); };
        // The limit behaves as if the outermost list were depth 0, so kMaxJsonDepth + 1 nested
        // lists still parse and one more is refused.
        QCOMPARE(
            jsonToCompactText(parseJsonText(nested(kMaxJsonDepth + 1))), nested(kMaxJsonDepth + 1));
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, parseJsonText(nested(kMaxJsonDepth + 2)));
        // A peer's body may be half a megabyte of brackets; it must fail, not exhaust the stack.
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, parseJsonText(QByteArray(512 * 1024, '[')));
        // Shows that objects count towards the depth as lists do. The 300 levels exceed the limit
        // only while kMaxJsonDepth is below 299.
        const QByteArray deepObject
            = QByteArray("{\"a\":").repeated(300) + '1' + QByteArray(300, '}');
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, parseJsonText(deepObject));
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc include must stay
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestDomainEntities)
#include "tst_domain_entities.moc"
