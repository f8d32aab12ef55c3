/*
 * Looks up entries of a channel call's argument map and hands one out only when its stored kind is
 * exactly the kind asked for. The constructor copies the map once; the typed getters go through
 * readAs, with number and stringMap building on integer and map. Arguments that are no map leave
 * _map empty, so every lookup then finds nothing.
 */
#include "channels/argument_reader.h"

#include "channels/channel_value.h"

namespace paxlume {

ArgumentReader::ArgumentReader(const QVariant &arguments)
    : _isMap(channelValueKind(arguments) == ChannelValueKind::Map)
{
    if (_isMap)
        _map = arguments.toMap();
}

namespace {

template <typename T>
std::optional<T> readAs(const QVariantMap &map, const QString &key, ChannelValueKind kind)
{
    const auto found = map.constFind(key);
    // The kind test must precede value<T>(), which would convert on a mismatch. T and kind have to
    // be passed as a matching pair.
    if (found == map.cend() || channelValueKind(*found) != kind)
        return std::nullopt;
    return found->value<T>();
}

} // namespace

bool ArgumentReader::has(const QString &key) const
{
    // An absent key yields an invalid variant, hence Null. A value of an unsupported type counts
    // as present, although no typed getter returns it.
    return channelValueKind(_map.value(key)) != ChannelValueKind::Null;
}

std::optional<QString> ArgumentReader::string(const QString &key) const
{
    return readAs<QString>(_map, key, ChannelValueKind::String);
}

std::optional<bool> ArgumentReader::boolean(const QString &key) const
{
    return readAs<bool>(_map, key, ChannelValueKind::Bool);
}

std::optional<qint64> ArgumentReader::integer(const QString &key) const
{
    return readAs<qint64>(_map, key, ChannelValueKind::Integer);
}

std::optional<double> ArgumentReader::number(const QString &key) const
{
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    if (auto whole = integer(key))
        return static_cast<double>(*whole);
    return readAs<double>(_map, key, ChannelValueKind::Double);
}

std::optional<QByteArray> ArgumentReader::bytes(const QString &key) const
{
    return readAs<QByteArray>(_map, key, ChannelValueKind::Bytes);
}

std::optional<QVariantList> ArgumentReader::list(const QString &key) const
{
    return readAs<QVariantList>(_map, key, ChannelValueKind::List);
}

std::optional<QVariantMap> ArgumentReader::map(const QString &key) const
{
    return readAs<QVariantMap>(_map, key, ChannelValueKind::Map);
}

std::optional<QMap<QString, QString>> ArgumentReader::stringMap(const QString &key) const
{
    const auto entries = map(key);
    if (!entries)
        return std::nullopt;
    QMap<QString, QString> result;
    for (auto it = entries->cbegin(); it != entries->cend(); ++it) {
        // One entry that is not text rejects the whole map; an empty map gives an empty result,
        // not nullopt.
        if (channelValueKind(it.value()) != ChannelValueKind::String)
            return std::nullopt;
        result.insert(it.key(), it.value().toString());
    }
    return result;
}

} // namespace paxlume
