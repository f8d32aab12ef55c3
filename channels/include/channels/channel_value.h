#pragma once

// The values that cross a channel: those of the standard message codec and nothing else.
//
//   null        QVariant()            bool        QMetaType::Bool
//   integer     qint64 (LongLong)     double      QMetaType::Double
//   text        QString               bytes       QByteArray
//   list        QVariantList          map         QVariantMap (string keys)
//
// Integers and doubles stay apart: 3 and 3.0 are different values, and no side converts one
// into the other. Senders may pass the other integer types, float, QStringList and
// QVariantHash; they are turned into the forms above (toChannelValue) before they cross, so a
// receiver only ever sees the forms above.

#include <QVariant>

namespace paxlume {

enum class ChannelValueKind { Null, Bool, Integer, Double, String, Bytes, List, Map, Unsupported };

// The kind of one value, not looking inside lists and maps. Only the canonical forms count:
// an int (not qint64) is Unsupported here.
ChannelValueKind channelValueKind(const QVariant &value);

// The canonical form of `value` and everything in it; throws ChannelValueError for anything the
// codec cannot carry (dates, URLs, custom types, integers beyond the 64-bit signed range).
QVariant toChannelValue(const QVariant &value);

} // namespace paxlume
