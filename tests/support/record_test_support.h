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

template <class R> RoundTrip roundTrip()
{
    return [](const Json &json) { return jsonToCompactText(R::fromJson(json).toJson()); };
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

Q_DECLARE_METATYPE(paxlume::test::RoundTrip)
