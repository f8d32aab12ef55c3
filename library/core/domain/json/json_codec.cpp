/*
 * Converts between JSON values and text, reporting parse failures as JsonTypeError, and holds the
 * non-template helpers for numbers and field errors.
 */
#include "core/domain/json/json_codec.h"

namespace paxlume {

QByteArray jsonToCompactText(const Json &value)
{
    // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
    // throw.
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

Json parseJsonText(QByteArrayView text)
{
    // Throwing stops the parse at the first level past the limit. JsonTypeError does not derive
    // from Json::exception, so the catch below lets it through with its own message.
    const Json::parser_callback_t limitDepth = [](int depth, Json::parse_event_t, Json &) {
        if (depth > kMaxJsonDepth)
            throw JsonTypeError("JSON text nests too deeply");
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), limitDepth);
    } catch (const Json::exception &) {
        // parse_error for malformed text, out_of_range for a number such as 1e400.
        throw JsonTypeError("Invalid JSON text");
    }
}

Json parseJsonObjectText(QByteArrayView text)
{
    Json value = parseJsonText(text);
    if (!value.is_object())
        throw JsonTypeError("Expected a JSON object");
    return value;
}

qint64 truncateToWhole(double value)
{
    if (!std::isfinite(value))
        return 0;
    const double truncated = std::trunc(value);
    // As a double this literal rounds to 2^63, one past the largest qint64, so equality must clamp
    // too: converting it would be undefined.
    if (truncated >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (truncated <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return qint64(truncated);
}

namespace json_detail {

void throwTypeError(std::string_view key, std::string_view expected)
{
    throw JsonTypeError("Field '" + std::string(key) + "' must be " + std::string(expected));
}

} // namespace json_detail

} // namespace paxlume
