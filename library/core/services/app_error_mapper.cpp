/*
 * Turns an error into one sentence for the user in two stages: the message text is cleaned and
 * compared with known phrases, and the error code decides only when the text yields nothing fit to
 * show. A redirect link is first reduced to an AppError and then takes the same path. Matching
 * runs on lower-case text, so the phrase literals must be lower case too. The order of the checks
 * matters, because the first match wins.
 */
#include "core/services/app_error_mapper.h"

#include "core/services/link_parameters.h"

#include <QHash>
#include <QRegularExpression>

#include <initializer_list>

namespace paxlume {

namespace {

// Longer messages are taken for diagnostics rather than something to show a user.
constexpr qsizetype kMaxPlainMessageLength = 220;

constexpr QLatin1String kSignInMessage("Please sign in to continue.");
// Passes through mapMessage() like any other message, so its wording must stay clear of the
// phrases and technical markers tested there, or another sentence would replace it.
constexpr QLatin1String kDefaultRedirectMessage(
    "We could not finish email verification. Please try again.");

// Plain case-sensitive substring search; an empty list gives false.
bool containsAny(const QString &text, std::initializer_list<const char *> phrases)
{
    for (const char *phrase : phrases) {
        if (text.contains(QLatin1String(phrase)))
            return true;
    }
    return false;
}

// The phrases may stand in any order and inside longer words; an empty list gives true.
bool containsAll(const QString &text, std::initializer_list<const char *> phrases)
{
    for (const char *phrase : phrases) {
        if (!text.contains(QLatin1String(phrase)))
            return false;
    }
    return true;
}

void removeFirstMatch(QString &text, const QRegularExpression &pattern)
{
    const auto match = pattern.match(text);
    if (match.hasMatch())
        text.remove(match.capturedStart(), match.capturedLength());
}

// Strips the type prefixes that the backend client and our own exceptions put in front of a
// message ("AuthApiError: ...", "AppException: ...").
std::optional<QString> cleanMessage(const std::optional<QString> &message)
{
    if (!message)
        return std::nullopt;
    QString text = message->trimmed();
    if (text.isEmpty())
        return std::nullopt;
    constexpr auto options = QRegularExpression::CaseInsensitiveOption
        | QRegularExpression::UseUnicodePropertiesOption;
    static const QRegularExpression authPrefix(QStringLiteral("^auth(api)?error:\\s*"), options);
    static const QRegularExpression appPrefix(QStringLiteral("^appexception:\\s*"), options);
    // The auth prefix goes first, so "AuthApiError: AppException: Try later" becomes "Try later".
    // Each pattern removes one prefix at most.
    removeFirstMatch(text, authPrefix);
    removeFirstMatch(text, appPrefix);
    text = text.trimmed();
    // A bare prefix leaves nothing worth showing.
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// Decides whether unrecognised text is withheld. A cleaned message of 220 UTF-16 units still
// passes and one of 221 does not; the code INTERNAL_ERROR withholds the text whatever it says.
bool looksTechnical(const QString &cleanText, const std::optional<QString> &code)
{
    if (code == QLatin1String("INTERNAL_ERROR") || cleanText.size() > kMaxPlainMessageLength)
        return true;
    // "gotrue" names the backend's authentication component in its client errors.
    return containsAny(cleanText.toLower(),
        {"stack trace", "stacktrace", "exception:", "json", "status code", "instance of", "type ",
            "assertionerror", "formatexception", "gotrue"});
}

// Codes are compared exactly, including case. An absent or unlisted code gets the general
// sentence, so the result is not empty.
QString messageForCode(const QString &code)
{
    if (code == QLatin1String("AUTH_REQUIRED"))
        return QString(kSignInMessage);
    if (code == QLatin1String("INVALID_REQUEST"))
        return QStringLiteral("There was a problem with your request. Please try again.");
    if (code == QLatin1String("INTERNAL_ERROR"))
        return QStringLiteral("A server error occurred. Our team has been notified.");
    if (code == QLatin1String("UNSUPPORTED_TOKEN_ALGORITHM"))
        return QStringLiteral("Your session has expired. Please sign in again.");
    return QStringLiteral("An unexpected error occurred. Please try again.");
}

// The order of the names is their priority. A value of nothing but spaces counts as missing, and
// the search moves on to the next name.
std::optional<QString> firstNonEmpty(
    const QHash<QString, QString> &parameters, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        const QString value = parameters.value(QLatin1String(name)).trimmed();
        if (!value.isEmpty())
            return value;
    }
    return std::nullopt;
}

} // namespace

QString AppErrorMapper::map(const std::optional<AppError> &error)
{
    if (!error)
        return QStringLiteral("Something went wrong. Please try again.");
    if (auto message = mapMessage(error->message(), error->code()))
        return *std::move(message);
    return messageForCode(error->code());
}

std::optional<QString> AppErrorMapper::mapMessage(
    const std::optional<QString> &message, const std::optional<QString> &code)
{
    const auto clean = cleanMessage(message);
    if (!clean)
        return std::nullopt;
    // Lower case serves the comparisons only; a message shown as it is keeps its own capitals.
    const QString text = clean->toLower();

    if (code == QLatin1String("UNKNOWN") && text.contains(QLatin1String("unauthorized")))
        return QString(kSignInMessage);
    // The loose word sets catch variants of the wording. "Email token has expired" matches the
    // last one, while "Token has expired" lacks "email" and is not blamed on a confirmation link.
    if (containsAny(
            text, {"email link is invalid or has expired", "email link is invalid or is expired"})
        || containsAll(text, {"confirmation link", "expired"})
        || containsAll(text, {"otp", "expired"})
        || containsAll(text, {"token", "expired", "email"}))
        return QStringLiteral("That email confirmation link is invalid or has expired. Request a "
                              "new one and try again.");
    // "invalid credentials" must be the whole text, since a longer message with those words may
    // concern something other than this sign-in.
    if (text.contains(QLatin1String("invalid login credentials"))
        || text == QLatin1String("invalid credentials")
        || containsAll(text, {"email or password", "invalid"}))
        return QStringLiteral("The email or password is incorrect.");
    if (containsAny(text,
            {"email not confirmed", "confirm your email before logging in",
                "verify your email before logging in"}))
        return QStringLiteral("Please verify your email before signing in.");
    if (containsAny(
            text, {"user already registered", "already been registered", "account already exists"}))
        return QStringLiteral(
            "An account with this email already exists. Sign in instead or reset your password.");
    if (text.contains(QLatin1String("too many requests")))
        return QStringLiteral("Too many attempts. Please wait a moment and try again.");
    // Must run before looksTechnical(): "SocketException: Connection refused" contains
    // "exception:" and would otherwise lose its advice about the connection.
    if (containsAny(text,
            {"network request failed", "failed host lookup", "socketexception",
                "connection refused", "connection reset"}))
        return QStringLiteral("Check your internet connection and try again.");

    if (looksTechnical(*clean, code))
        return std::nullopt;
    return clean;
}

QString AppErrorMapper::mapAuthRedirectError(const QUrl &link)
{
    const auto parameters = linkParameters(link);
    const auto code = firstNonEmpty(parameters, {"error_code", "error"});
    const auto message
        = firstNonEmpty(parameters, {"error_description", "errorDescription", "message"});
    // The default message is passed on as if the link had carried it. With only
    // error_code=INTERNAL_ERROR, looksTechnical() rejects that default and the server error
    // sentence is shown; with another code and no message, the default itself appears.
    return map(AppError(code.value_or(QStringLiteral("INVALID_REQUEST")),
        message.value_or(QString(kDefaultRedirectMessage))));
}

} // namespace paxlume
