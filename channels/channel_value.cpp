/*
 * Classifies variants by exact metatype and rewrites them into the few forms a channel carries.
 * toChannelValue descends through lists, maps and hashes by way of toChannelList and toChannelMap,
 * which call it again for each element, so one unsupported value at any depth makes the whole
 * conversion throw. channelValueKind looks at the outermost type alone.
 */
#include "channels/channel_value.h"

#include "channels/channel_errors.h"

#include <QStringList>

#include <limits>

namespace paxlume {

ChannelValueKind channelValueKind(const QVariant &value)
{
    if (!value.isValid())
        return ChannelValueKind::Null;
    switch (value.metaType().id()) {
    case QMetaType::Nullptr:
        return ChannelValueKind::Null;
    case QMetaType::Bool:
        return ChannelValueKind::Bool;
    case QMetaType::LongLong:
        return ChannelValueKind::Integer;
    case QMetaType::Double:
        return ChannelValueKind::Double;
    case QMetaType::QString:
        return ChannelValueKind::String;
    case QMetaType::QByteArray:
        return ChannelValueKind::Bytes;
    case QMetaType::QVariantList:
        return ChannelValueKind::List;
    case QMetaType::QVariantMap:
        return ChannelValueKind::Map;
    default:
        return ChannelValueKind::Unsupported;
    }
}

namespace {

QVariantList toChannelList(const QVariantList &list)
{
    QVariantList result;
    result.reserve(list.size());
    for (const auto &element : list)
        result.append(toChannelValue(element));
    return result;
}

// Serves both QVariantMap and QVariantHash; the result is ordered by key whichever came in.
template <typename Map>
QVariantMap toChannelMap(const Map &map)
{
    QVariantMap result;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        result.insert(it.key(), toChannelValue(it.value()));
    return result;
}

} // namespace

QVariant toChannelValue(const QVariant &value)
{
    if (!value.isValid())
        return {};
    switch (value.metaType().id()) {
    // A typed nullptr becomes an invalid variant, so null has a single form after conversion.
    case QMetaType::Nullptr:
        return {};
    case QMetaType::Bool:
    case QMetaType::LongLong:
    case QMetaType::Double:
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return value;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    // long has its own metatype even where it is 64 bits wide, so it must be rewritten to qint64
    // or channelValueKind would call it Unsupported.
    case QMetaType::Long:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return QVariant::fromValue(value.toLongLong());
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const auto unsignedValue = value.toULongLong();
        // The check stands before the cast, which would wrap: 9223372036854775807 passes, while
        // 9223372036854775808 throws instead of turning negative.
        if (unsignedValue > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
            throw ChannelValueError("Channel integers are limited to 64-bit signed values.");
        return QVariant::fromValue(static_cast<qint64>(unsignedValue));
    }
    case QMetaType::Float:
        return QVariant::fromValue(value.toDouble());
    // The elements are already QString, a form that needs no further conversion.
    case QMetaType::QStringList: {
        QVariantList list;
        for (const auto &text : value.toStringList())
            list.append(text);
        return list;
    }
    case QMetaType::QVariantList:
        return toChannelList(value.toList());
    case QMetaType::QVariantMap:
        return toChannelMap(value.toMap());
    case QMetaType::QVariantHash:
        return toChannelMap(value.toHash());
    default:
        throw ChannelValueError(
            std::string("A channel cannot carry values of type ") + value.metaType().name() + '.');
    }
}

} // namespace paxlume
