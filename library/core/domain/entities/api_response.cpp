/*
 * Builds AppError values from backend JSON, plain text or a caught exception, so that callers deal
 * with one error type. Parsing tolerates missing fields but throws when the overall shape is
 * wrong.
 */
#include "core/domain/entities/api_response.h"

namespace paxlume {

namespace {

std::optional<QString> textForm(const Json &object, std::string_view key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (it->is_string())
        return fromStdString(it->get_ref<const std::string &>());
    // Not a string: the compact JSON stands in for it, so a code of 404 becomes the text "404".
    return QString::fromUtf8(jsonToCompactText(*it));
}

} // namespace

// _text is built last, from the code and message already set, because what() returns a pointer
// into it and needs storage that lives with the error.
AppError::AppError(QString code, QString message, std::optional<Json> details)
    : _code(std::move(code))
    , _message(std::move(message))
    , _details(std::move(details))
    , _text(toString().toStdString())
{
}

QString AppError::toString() const
{
    return QStringLiteral("AppError(code: %1, message: %2)").arg(_code, _message);
}

AppError AppError::fromJson(const Json &json)
{
    if (!json.is_object())
        throw JsonTypeError("Expected a JSON object");
    // Points into `json` and copies nothing; it moves to the nested object only when "error" is
    // present and not null.
    const Json *source = &json;
    if (const auto error = json.find("error"); error != json.end() && !error->is_null()) {
        if (!error->is_object())
            throw JsonTypeError("Field 'error' must be an object");
        source = &*error;
    }
    std::optional<Json> details;
    if (const auto it = source->find("details"); it != source->end() && it->is_object())
        details = *it;
    return AppError(textForm(*source, "code").value_or(QString::fromLatin1(kUnknownCode)),
        textForm(*source, "message").value_or(QString::fromLatin1(kDefaultMessage)),
        std::move(details));
}

AppError AppError::unknown(const QString &text)
{
    return AppError(QString::fromLatin1(kUnknownCode), text);
}

AppError AppError::unknown(const std::exception &error)
{
    return unknown(QString::fromUtf8(error.what()));
}

AppError AppError::fromException(const std::exception_ptr &error)
{
    if (!error)
        return unknown(QStringLiteral("Unknown failure"));
    try {
        // AppError has to be caught before its base std::exception; the other way round, its code
        // and details would be lost to unknown().
        std::rethrow_exception(error);
    } catch (const AppError &appError) {
        return appError;
    } catch (const std::exception &other) {
        return unknown(other);
    } catch (...) {
        return unknown(QStringLiteral("Unknown failure"));
    }
}

} // namespace paxlume
