#pragma once

// The error value and the outcome of account-backend calls.

#include "core/domain/json/json_codec.h"

#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace paxlume {

// The error of a failed account-backend call. It is thrown as an exception on the way and kept
// as a value in ApiResponse; what() gives its text form.
class AppError : public std::exception {
public:
    static constexpr const char *kUnknownCode = "UNKNOWN";
    static constexpr const char *kDefaultMessage = "An unexpected error occurred.";

    AppError(QString code, QString message, std::optional<Json> details = std::nullopt);

    const QString &code() const { return _code; }
    const QString &message() const { return _message; }
    // A JSON object when present.
    const std::optional<Json> &details() const { return _details; }

    // "AppError(code: <code>, message: <message>)".
    QString toString() const;
    const char *what() const noexcept override { return _text.c_str(); }

    // Reads the "error" member when it is an object, else the object itself. A missing or null
    // "code" or "message" takes its default; any other value is taken as its text form (a
    // backend may send a numeric code). "details" is kept only when it is an object. Throws
    // JsonTypeError when `json` is not an object or its "error" member is neither an object
    // nor null.
    static AppError fromJson(const Json &json);

    // Code "UNKNOWN" with the failure's text as the message.
    static AppError unknown(const QString &text);
    static AppError unknown(const std::exception &error);
    // An AppError as it is; any other failure as unknown().
    static AppError fromException(const std::exception_ptr &error);

private:
    QString _code;
    QString _message;
    std::optional<Json> _details;
    std::string _text;
};

// The outcome of one account-backend call: no error means success. T is the type of the value
// the call produces, which the caller receives separately.
template <class T = void>
struct ApiResponse {
    std::optional<AppError> error;

    static ApiResponse success() { return ApiResponse {}; }
    static ApiResponse failure(AppError error) { return ApiResponse {std::move(error)}; }

    bool isSuccess() const { return !error.has_value(); }
};

} // namespace paxlume
