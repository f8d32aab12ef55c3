/*
 * Pins the wording that AppErrorMapper gives users for raw error texts, error codes and sign-in
 * redirect links. Most tests are table driven: Qt Test runs a slot ending in _data first, then
 * calls the slot of the matching name once for each row, which fetches its cells by column name.
 * Expected texts shared by several rows sit in constants and are compared exactly, so a change of
 * wording in the mapper has to be repeated here.
 */
#include "core/services/app_error_mapper.h"

#include <QTest>

using namespace paxlume;

namespace {

const QString kConfirmationLink = QStringLiteral(
    "That email confirmation link is invalid or has expired. Request a new one and try again.");
const QString kWrongCredentials = QStringLiteral("The email or password is incorrect.");
const QString kVerifyEmail = QStringLiteral("Please verify your email before signing in.");
const QString kAlreadyRegistered = QStringLiteral(
    "An account with this email already exists. Sign in instead or reset your password.");
const QString kTooManyAttempts
    = QStringLiteral("Too many attempts. Please wait a moment and try again.");
const QString kOffline = QStringLiteral("Check your internet connection and try again.");
const QString kSignIn = QStringLiteral("Please sign in to continue.");
const QString kServerError = QStringLiteral("A server error occurred. Our team has been notified.");
const QString kBadRequest
    = QStringLiteral("There was a problem with your request. Please try again.");
const QString kUnexpected = QStringLiteral("An unexpected error occurred. Please try again.");
const QString kVerificationFailed
    = QStringLiteral("We could not finish email verification. Please try again.");

// A null QString stands for an absent value in the tables.
std::optional<QString> optionalText(const QString &text)
{
    // The test is for null, not for empty: an empty but non-null string stays a present value, so
    // a mapper returning "" where nothing is expected would fail the comparison.
    return text.isNull() ? std::nullopt : std::optional<QString>(text);
}

} // namespace

// Qt Test finds the private slots through the meta-object, so a table and its test are tied
// together only by name; renaming one of the pair breaks the link.
class TestAppErrorMapper : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // These rows fix the precedence: a usable message first, then the text for the code, then the
    // general text.
    void map_data()
    {
        // Cells are streamed in the order the columns are added, and QFETCH needs the same names
        // and types.
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");

        // The code alone would give the sign-in text, as the 300 character row shows, so this
        // result can only come from the message.
        QTest::newRow("message wins over the code")
            << "AUTH_REQUIRED"
            << "AuthApiError: Invalid login credentials" << kWrongCredentials;
        // The message is plain enough to show, yet this code suppresses it; the next row shows
        // that another code lets such text through.
        QTest::newRow("internal error hides a plain message")
            << "INTERNAL_ERROR"
            << "Device table is locked" << kServerError;
        QTest::newRow("plain message of another code is shown")
            << "DEVICE_LIMIT"
            << "You can link at most five devices"
            << "You can link at most five devices";
        // Together with the next row this marks the length limit: 220 characters pass unchanged,
        // 221 are dropped in favour of the text for the code.
        QTest::newRow("220 characters are still shown")
            << "DEVICE_LIMIT" << QString(220, QLatin1Char('a')) << QString(220, QLatin1Char('a'));
        QTest::newRow("221 characters fall back to the code")
            << "INVALID_REQUEST" << QString(221, QLatin1Char('a')) << kBadRequest;
        QTest::newRow("300 characters fall back to the code")
            << "AUTH_REQUIRED" << QString(300, QLatin1Char('a')) << kSignIn;
        QTest::newRow("technical text falls back to the code")
            << "UNSUPPORTED_TOKEN_ALGORITHM"
            << "FormatException: bad token"
            << "Your session has expired. Please sign in again.";
        QTest::newRow("blank message, unknown code") << "SOMETHING"
                                                     << "   " << kUnexpected;
        // Once the prefix is removed only spaces remain, which counts as no message.
        QTest::newRow("bare prefix, code decides") << "AUTH_REQUIRED"
                                                   << "AuthError:  " << kSignIn;
        // The word leads to the sign-in text under the code UNKNOWN, while FORBIDDEN in the next
        // row leaves the same word as the message to show.
        QTest::newRow("unauthorized with code UNKNOWN") << "UNKNOWN"
                                                        << "Request Unauthorized" << kSignIn;
        QTest::newRow("unauthorized with another code is shown") << "FORBIDDEN"
                                                                 << "Unauthorized"
                                                                 << "Unauthorized";
    }

    void map()
    {
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(QString, expected);
        QCOMPARE(AppErrorMapper::map(AppError(code, message)), expected);
    }

    void mapWithoutError()
    {
        // An absent error has its own text, different from the one for an unknown code.
        QCOMPARE(AppErrorMapper::map(std::nullopt),
            QStringLiteral("Something went wrong. Please try again."));
    }

    // Unlike map, mapMessage may return no value, meaning that the message offers nothing fit to
    // show. The message column comes before the code here, the reverse of map_data.
    void mapMessage_data()
    {
        QTest::addColumn<QString>("message"); // null: none
        QTest::addColumn<QString>("code"); // null: none
        QTest::addColumn<QString>("expected"); // null: none

        // Default construction makes a null string, which optionalText turns into nullopt; a ""
        // literal in a cell would not be null.
        const QString none;
        QTest::newRow("expired e-mail link, prefixed")
            << "AuthApiError:   Email link is invalid or has expired" << none << kConfirmationLink;
        QTest::newRow("e-mail link 'is expired'")
            << "email link is invalid or is expired" << none << kConfirmationLink;
        QTest::newRow("confirmation link expired")
            << "The confirmation link has EXPIRED" << none << kConfirmationLink;
        QTest::newRow("otp expired") << "OTP expired" << none << kConfirmationLink;
        // The word email makes the difference: without it, the next row expects the token text to
        // be shown as it is.
        QTest::newRow("token, expired and email")
            << "Token has expired for this email" << none << kConfirmationLink;
        QTest::newRow("token expired without email is shown")
            << "Token has expired" << none << "Token has expired";
        QTest::newRow("invalid login credentials")
            << "authapierror:invalid login credentials" << none << kWrongCredentials;
        // This phrase must match as a whole, ignoring case; the next row adds one word and is
        // passed through.
        QTest::newRow("exactly 'invalid credentials'")
            << "Invalid Credentials" << none << kWrongCredentials;
        QTest::newRow("more than 'invalid credentials' is shown")
            << "invalid credentials given" << none << "invalid credentials given";
        QTest::newRow("email or password invalid")
            << "Email or password is invalid" << none << kWrongCredentials;
        QTest::newRow("email not confirmed") << "Email not confirmed" << none << kVerifyEmail;
        QTest::newRow("verify before logging in")
            << "Please verify your email before logging in" << none << kVerifyEmail;
        QTest::newRow("already registered")
            << "User already registered" << none << kAlreadyRegistered;
        QTest::newRow("has already been registered")
            << "A user with this email address has already been registered" << none
            << kAlreadyRegistered;
        QTest::newRow("account already exists")
            << "Account already exists" << none << kAlreadyRegistered;
        QTest::newRow("too many requests") << "Too Many Requests" << none << kTooManyAttempts;
        // Exception text is normally rejected, so the connection rules have to run before that
        // check or this row would yield nothing.
        QTest::newRow("host lookup, before the technical rule")
            << "SocketException: Failed host lookup: 'db.example'" << none << kOffline;
        QTest::newRow("connection refused behind both prefixes")
            << "AuthError: AppException: Connection refused" << none << kOffline;
        QTest::newRow("network request failed") << "Network request failed" << none << kOffline;
        QTest::newRow("connection reset") << "Connection reset by peer" << none << kOffline;
        QTest::newRow("plain message, prefix stripped")
            << "AppException:  Device name is taken " << none << "Device name is taken";
        QTest::newRow("prefixes only at the start")
            << "Failed with AuthError: quota" << none << "Failed with AuthError: quota";
        // Stripping does not repeat until no prefix is left: AppException goes, and the AuthError
        // behind it stays in the result.
        QTest::newRow("prefixes in the other order keep the second")
            << "AppException: AuthError: quota" << none << "AuthError: quota";
        // From here to the GoTrue row, the wording of the message alone is enough to reject it,
        // with no code given.
        QTest::newRow("exception text") << "Exception: boom" << none << none;
        QTest::newRow("json") << "Invalid JSON body" << none << none;
        QTest::newRow("type error") << "type 'Null' is not a subtype of 'String'" << none << none;
        QTest::newRow("instance of") << "Instance of 'Thing'" << none << none;
        QTest::newRow("status code") << "Request failed with status code 500" << none << none;
        QTest::newRow("stack trace") << "see Stack Trace" << none << none;
        QTest::newRow("assertion") << "AssertionError: x" << none << none;
        QTest::newRow("auth component") << "GoTrue session missing" << none << none;
        // The text itself is harmless; the code is what withholds it.
        QTest::newRow("internal error code") << "Something broke"
                                             << "INTERNAL_ERROR" << none;
        // Guards against too broad a match on "type", which appears followed by a space in the
        // rejected subtype message above.
        QTest::newRow("'types' without a space is fine")
            << "Unsupported types" << none << "Unsupported types";
        QTest::newRow("blank") << "  \n " << none << none;
        QTest::newRow("absent") << none << "UNKNOWN" << none;
    }

    void mapMessage()
    {
        QFETCH(QString, message);
        QFETCH(QString, code);
        QFETCH(QString, expected);
        QCOMPARE(AppErrorMapper::mapMessage(optionalText(message), optionalText(code)),
            optionalText(expected));
    }

    // A redirect link yields a text in every row, with the verification failure text as the last
    // resort.
    void authRedirect_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("expected");

        // A plus in the link stands for a space, so the description decodes to the same sentence
        // as in the mapMessage table.
        QTest::newRow("expired link in the fragment")
            << "paxlume://"
               "auth-callback#error=access_denied&error_code=otp_expired&error_description=Email+"
               "link+is+invalid+or+has+expired"
            << kConfirmationLink;
        QTest::newRow("only an error code outside the table")
            << "paxlume://auth-callback?error=server_error" << kVerificationFailed;
        QTest::newRow("description in the query")
            << "paxlume://auth-callback?error_description=Email%20not%20confirmed" << kVerifyEmail;
        // Both parts carry a description that maps to a text; getting the verify text proves that
        // the fragment was used.
        QTest::newRow("fragment replaces the query")
            << "paxlume://"
               "auth-callback?error_description=Too+many+requests#error_description=Email+not+"
               "confirmed"
            << kVerifyEmail;
        // The bytes FF FE are not valid UTF-8, so the fragment is discarded and the query is used
        // instead.
        QTest::newRow("unreadable fragment leaves the query")
            << "paxlume://"
               "auth-callback?error_description=Too+many+requests#error_description=%FF%FE"
            << kTooManyAttempts;
        // C3 opens a two-byte UTF-8 sequence, but 28 cannot continue it, and there is no other
        // part to fall back on.
        QTest::newRow("unreadable query")
            << "paxlume://auth-callback?error_description=%C3%28" << kVerificationFailed;
        // Pluses must become spaces before percent decoding: 5%2B3 then gives 5+3, while the other
        // order would give "5 3".
        QTest::newRow("encoded plus stays a plus")
            << "paxlume://auth-callback?error_description=Limit+is+5%2B3"
            << "Limit is 5+3";
        // The first value decodes to a single space and the second is empty, so the search goes on
        // to the message key.
        QTest::newRow("blank values are skipped")
            << "paxlume://auth-callback?error_description=+&errorDescription=&message=Link+used"
            << "Link used";
        QTest::newRow("errorDescription key")
            << "paxlume://auth-callback#errorDescription=Invalid+login+credentials"
            << kWrongCredentials;
        // The description is rejected as technical, and error_code then supplies the text.
        QTest::newRow("technical text, code decides")
            << "paxlume://"
               "auth-callback#error_code=INTERNAL_ERROR&error_description=JSON+parse+failed"
            << kServerError;
        QTest::newRow("blank fragment")
            << "paxlume://auth-callback?error=x#  " << kVerificationFailed;
        QTest::newRow("no parameters") << "paxlume://auth-callback" << kVerificationFailed;
    }

    void authRedirect()
    {
        QFETCH(QString, link);
        QFETCH(QString, expected);
        QCOMPARE(AppErrorMapper::mapAuthRedirectError(QUrl(link)), expected);
    }
};

// Runs without a GUI application, so no display is needed. The moc include must follow the class,
// because Q_OBJECT is used in a source file here.
QTEST_GUILESS_MAIN(TestAppErrorMapper)
#include "tst_app_error_mapper.moc"
