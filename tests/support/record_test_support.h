#pragma once

// Helpers for data-driven tables over the JSON forms of records.

#include "core/domain/json/json_codec.h"

#include <QByteArray>
#include <QMetaType>
#include <QTest>

#include <functional>

namespace paxlume::test {

// Reads a JSON value with the fromJson of one record and gives back the record's JSON text.
using RoundTrip = std::function<QByteArray(const Json &)>;

} // namespace paxlume::test

// Declared before any QFETCH of it instantiates the metatype.
Q_DECLARE_METATYPE(paxlume::test::RoundTrip)

namespace paxlume::test {

template <class R>
RoundTrip roundTrip()
{
    return [](const Json &json) { return jsonToCompactText(R::fromJson(json).toJson()); };
}

// Columns of a round-trip table: read, input, expected (the exact JSON text the record writes).
inline void addRoundTripColumns()
{
    QTest::addColumn<RoundTrip>("read");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
}

// The body of a round-trip table: `input` reads and writes as `expected`, and that text reads
// back to itself (a stable round trip).
inline void verifyRoundTripRow()
{
    QFETCH(RoundTrip, read);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    const QByteArray first = read(parseJsonText(input));
    QCOMPARE(first, expected);
    QCOMPARE(read(parseJsonText(first)), expected);
}

// Columns of a strictness table: read, input, isArgumentError.
inline void addStrictnessColumns()
{
    QTest::addColumn<RoundTrip>("read");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("isArgumentError");
}

// The body of a strictness table (columns read, input, isArgumentError): reading `input` must
// fail with an argument error (unknown enum name) or else with a type error.
inline void verifyStrictnessRow()
{
    QFETCH(RoundTrip, read);
    QFETCH(QByteArray, input);
    QFETCH(bool, isArgumentError);
    const Json json = parseJsonText(input);
    if (isArgumentError)
        QVERIFY_THROWS_EXCEPTION(JsonArgumentError, read(json));
    else
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, read(json));
}

} // namespace paxlume::test
