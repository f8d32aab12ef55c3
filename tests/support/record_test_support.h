#pragma once

// Helpers for data-driven tables over the JSON forms of records.

#include "core/domain/json/json_codec.h"

#include <QByteArray>
#include <QMetaType>

#include <functional>

namespace paxlume::test {

// Reads a JSON value with the fromJson of one record and gives back the record's JSON text.
using RoundTrip = std::function<QByteArray(const Json &)>;

template <class R> RoundTrip roundTrip()
{
    return [](const Json &json) { return jsonToCompactText(R::fromJson(json).toJson()); };
}

} // namespace paxlume::test

Q_DECLARE_METATYPE(paxlume::test::RoundTrip)
