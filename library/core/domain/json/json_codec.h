#pragma once

// Strict JSON forms for the records that travel between devices and into storage.
//
// Reading: a missing key or null takes the field's default; a value of the wrong JSON kind is a
// JsonTypeError; an enum name that matches no value is a JsonArgumentError. Integers are exact
// 64-bit values (1.5e12 is not an integer). Writing keeps the field order of the record, writes
// every key (absent optionals as null) and never turns an integer into a float.
//
// Error messages name the key and the expected kind, never the value: values can be tokens or
// clipboard text.

#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace paxlume {

using Json = nlohmann::ordered_json;

// Copying, writing and comparing JSON values recurse once per level, so a peer could exhaust the
// stack with a few hundred kilobytes of brackets. No record of ours nests deeper than a handful
// of levels.
inline constexpr int kMaxJsonDepth = 128;

class JsonFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value of the wrong JSON kind, or text that is not JSON at all.
class JsonTypeError : public JsonFormatError {
public:
    using JsonFormatError::JsonFormatError;
};

// An enum name that matches no value.
class JsonArgumentError : public JsonFormatError {
public:
    using JsonFormatError::JsonFormatError;
};

inline std::string toStdString(const QString &text)
{
    return text.toStdString();
}
inline QString fromStdString(const std::string &text)
{
    return QString::fromStdString(text);
}

// Compact JSON text (no spaces or line breaks), UTF-8.
QByteArray jsonToCompactText(const Json &value);
// Parses JSON text; throws JsonTypeError for text that is not valid JSON or not valid UTF-8, for
// a number beyond the range of a double, and for nesting deeper than kMaxJsonDepth.
Json parseJsonText(QByteArrayView text);
// Parses JSON text that must hold an object.
Json parseJsonObjectText(QByteArrayView text);

// Where a value is "cut to a whole number": truncation toward zero, NaN and infinities give 0,
// values beyond the 64-bit range are clamped.
qint64 truncateToWhole(double value);

// ---------------------------------------------------------------------------------------------
// Enums: specialise EnumNames<E> with the type name and the value names in declaration order.

template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires
{
    {
        EnumNames<E>::kTypeName
        } -> std::convertible_to<std::string_view>;
    EnumNames<E>::kValues.size();
};

template <NamedEnum E>
constexpr std::string_view enumName(E value)
{
    return EnumNames<E>::kValues[static_cast<std::size_t>(value)];
}

template <NamedEnum E>
QString enumNameText(E value)
{
    const auto name = enumName(value);
    return QString::fromLatin1(name.data(), qsizetype(name.size()));
}

// "TransferPhase.saved": the debug text form of an enum value.
template <NamedEnum E>
QString enumDebugText(E value)
{
    return QString::fromLatin1(EnumNames<E>::kTypeName) + QLatin1Char('.') + enumNameText(value);
}

template <NamedEnum E>
constexpr std::optional<E> tryEnumFromName(std::string_view name)
{
    const auto &values = EnumNames<E>::kValues;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] == name)
            return static_cast<E>(i);
    }
    return std::nullopt;
}

template <NamedEnum E>
E enumFromName(std::string_view name)
{
    if (auto value = tryEnumFromName<E>(name))
        return *value;
    throw JsonArgumentError(
        std::string("No value of ") + std::string(EnumNames<E>::kTypeName) + " has this name");
}

// ---------------------------------------------------------------------------------------------
// Field descriptors: a record lists its fields once, in order, in a static jsonFields().

template <class R, class T>
struct Field {
    std::string_view key;
    T R::*member;
    T fallback; // value for a missing key or null
    // When set, reads the value from the whole object instead of from `key` alone, for a value
    // that depends on other keys. Writing is unchanged.
    T (*reader)(const Json &object) = nullptr;
};

template <class R, class T>
Field<R, T> field(std::string_view key, T R::*member)
{
    return Field<R, T> {key, member, T {}};
}

template <class R, class T, class D>
Field<R, T> field(std::string_view key, T R::*member, D fallback)
{
    return Field<R, T> {key, member, T(std::move(fallback))};
}

template <class R, class T>
Field<R, T> fieldReadBy(std::string_view key, T R::*member, T (*reader)(const Json &object))
{
    return Field<R, T> {key, member, T {}, reader};
}

template <class T>
concept JsonRecord = requires(const T &record, const Json &json)
{
    {
        record.toJson()
        } -> std::same_as<Json>;
    {
        T::fromJson(json)
        } -> std::same_as<T>;
};

namespace json_detail {

[[noreturn]] void throwTypeError(std::string_view key, std::string_view expected);

template <class T>
struct Codec;

template <>
struct Codec<QString> {
    static Json write(const QString &value) { return toStdString(value); }
    static QString read(const Json &value, std::string_view key)
    {
        if (!value.is_string())
            throwTypeError(key, "text");
        return fromStdString(value.get_ref<const std::string &>());
    }
};

template <>
struct Codec<qint64> {
    static Json write(qint64 value) { return value; }
    static qint64 read(const Json &value, std::string_view key)
    {
        if (value.is_number_unsigned()) {
            const auto unsignedValue = value.get<std::uint64_t>();
            if (unsignedValue > std::uint64_t(std::numeric_limits<qint64>::max()))
                throwTypeError(key, "a 64-bit integer");
            return qint64(unsignedValue);
        }
        if (!value.is_number_integer())
            throwTypeError(key, "an integer");
        return value.get<qint64>();
    }
};

template <>
struct Codec<double> {
    static Json write(double value) { return value; }
    static double read(const Json &value, std::string_view key)
    {
        if (!value.is_number())
            throwTypeError(key, "a number");
        return value.get<double>();
    }
};

template <>
struct Codec<bool> {
    static Json write(bool value) { return value; }
    static bool read(const Json &value, std::string_view key)
    {
        if (!value.is_boolean())
            throwTypeError(key, "true or false");
        return value.get<bool>();
    }
};

template <NamedEnum E>
struct Codec<E> {
    static Json write(E value) { return std::string(enumName(value)); }
    static E read(const Json &value, std::string_view key)
    {
        if (!value.is_string())
            throwTypeError(key, "an enum name");
        return enumFromName<E>(value.get_ref<const std::string &>());
    }
};

template <JsonRecord R>
struct Codec<R> {
    static Json write(const R &value) { return value.toJson(); }
    static R read(const Json &value, std::string_view key)
    {
        if (!value.is_object())
            throwTypeError(key, "an object");
        return R::fromJson(value);
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static Json write(const std::optional<T> &value)
    {
        return value ? Codec<T>::write(*value) : Json(nullptr);
    }
    static std::optional<T> read(const Json &value, std::string_view key)
    {
        if (value.is_null())
            return std::nullopt;
        return Codec<T>::read(value, key);
    }
};

template <class T>
struct Codec<QList<T>> {
    static Json write(const QList<T> &values)
    {
        Json array = Json::array();
        for (const auto &value : values)
            array.push_back(Codec<T>::write(value));
        return array;
    }
    static QList<T> read(const Json &value, std::string_view key)
    {
        if (!value.is_array())
            throwTypeError(key, "a list");
        QList<T> result;
        result.reserve(qsizetype(value.size()));
        for (const auto &element : value)
            result.append(Codec<T>::read(element, key));
        return result;
    }
};

} // namespace json_detail

// Reads one value of type T, or throws JsonTypeError naming `key`.
template <class T>
T readJsonValue(const Json &value, std::string_view key)
{
    return json_detail::Codec<T>::read(value, key);
}

template <class T>
Json writeJsonValue(const T &value)
{
    return json_detail::Codec<T>::write(value);
}

// Reads `key` of `object`: missing or null gives `fallback`, a wrong kind throws.
template <class T>
T readJsonField(const Json &object, std::string_view key, T fallback = T {})
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return fallback;
    return json_detail::Codec<T>::read(*it, key);
}

// The generic record forms, driven by R::jsonFields().
template <class R>
Json recordToJson(const R &record)
{
    Json object = Json::object();
    std::apply(
        [&](const auto &...fields) {
            ((object[std::string(fields.key)] = writeJsonValue(record.*(fields.member))), ...);
        },
        R::jsonFields());
    return object;
}

template <class R>
R recordFromJson(const Json &object)
{
    if (!object.is_object())
        throw JsonTypeError("Expected a JSON object");
    R record;
    std::apply(
        [&](const auto &...fields) {
            ((record.*(fields.member) = fields.reader
                     ? fields.reader(object)
                     : readJsonField(object, fields.key, fields.fallback)),
                ...);
        },
        R::jsonFields());
    return record;
}

// ---------------------------------------------------------------------------------------------
// copyWith arguments.

// A required field: nullopt (the default) keeps the current value.
template <class T>
using Keep = std::optional<T>;

template <class T>
T keepOr(const Keep<T> &replacement, const T &current)
{
    return replacement ? *replacement : current;
}

// An optional field that copyWith may clear: default-constructed keeps, a value sets,
// std::nullopt clears.
template <class T>
class Clearable {
public:
    Clearable() = default;
    Clearable(T value)
        : _state(State::Set)
        , _value(std::move(value))
    {
    }
    Clearable(std::nullopt_t)
        : _state(State::Clear)
    {
    }
    Clearable(std::optional<T> value)
        : _state(value ? State::Set : State::Clear)
        , _value(std::move(value))
    {
    }

    std::optional<T> applyTo(const std::optional<T> &current) const
    {
        switch (_state) {
        case State::Keep:
            return current;
        case State::Set:
            return _value;
        case State::Clear:
            return std::nullopt;
        }
        return current;
    }

private:
    enum class State { Keep, Set, Clear };
    State _state = State::Keep;
    std::optional<T> _value;
};

} // namespace paxlume
