/*
 * Talks to the account backend with JSON over HTTP and keeps one account session for the whole
 * client. start() restores that session from the secure store before it hands the client out. New
 * sessions, from a sign-in link or a refresh, come through _tokenRequest() and are installed by
 * _adopt(), which also arms the refresh timer; _forgetSession() undoes this. Table reads and
 * function calls first ask validSession() for a fresh token and fall back to the anonymous key
 * when signed out. The coroutines hold a shared pointer to the client, so it outlives their
 * suspensions.
 */
#include "core/services/backend/hosted_backend_client.h"

#include "core/async/spawn.h"
#include "core/logging.h"
#include "core/services/http/service_http.h"
#include "core/services/stores/preferences_store.h"
#include "core/services/stores/secure_store.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <QCoroNetworkReply>

#include <array>

namespace paxlume {

namespace {

// A refresh that failed for want of an answer is tried again after this long.
constexpr qint64 kRefreshRetryDelayMs = 30'000;
// 32 random bytes give a 43-character verifier, the shortest PKCE allows.
constexpr int kVerifierBytes = 32;

// PKCE wants this URL-safe form without "=" padding for both the verifier and the challenge.
QByteArray base64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// A substring test, so that "application/problem+json; charset=utf-8" counts as JSON as well.
bool isJsonContentType(const QByteArray &contentType)
{
    return contentType.toLower().contains("json");
}

QString requireText(const Json &object, std::string_view key)
{
    const QString text = readJsonField<QString>(object, key);
    if (text.isEmpty())
        throw JsonTypeError("The session has no " + std::string(key));
    return text;
}

// The link's query parameters, with those of its fragment over them.
QUrlQuery linkParameters(const QUrl &link)
{
    QUrlQuery parameters(link);
    // The fragment is taken still encoded, so an escaped "&" or "=" inside a value is not mistaken
    // for a separator.
    const QUrlQuery fragment(link.fragment(QUrl::FullyEncoded).trimmed());
    for (const auto &[key, value] : fragment.queryItems(QUrl::FullyDecoded)) {
        // Removing before adding lets the fragment win and leaves one value for each of its keys:
        // "?code=1#code=2" gives 2, and "#code=a&code=b" gives b.
        parameters.removeAllQueryItems(key);
        parameters.addQueryItem(key, value);
    }
    return parameters;
}

} // namespace

// ---- Records ---------------------------------------------------------------------------------

BackendUser BackendUser::fromJson(const Json &json)
{
    if (!json.is_object())
        throw JsonTypeError("The user is not a JSON object");
    BackendUser user;
    user.id = requireText(json, "id");
    user.email = readJsonField<QString>(json, "email");
    user.emailConfirmedAt = readJsonField<std::optional<QString>>(json, "email_confirmed_at");
    return user;
}

Json BackendUser::toJson() const
{
    Json json {{"id", toStdString(id)}, {"email", toStdString(email)}};
    json["email_confirmed_at"]
        = emailConfirmedAt ? Json(toStdString(*emailConfirmedAt)) : Json(nullptr);
    return json;
}

BackendSession BackendSession::fromJson(const Json &json, qint64 nowMs)
{
    if (!json.is_object())
        throw JsonTypeError("The session is not a JSON object");
    BackendSession session;
    session.accessToken = requireText(json, "access_token");
    session.refreshToken = requireText(json, "refresh_token");
    // "expires_at" is absolute, in seconds, and is preferred because it stays right however late
    // the JSON is read. Otherwise the lifetime counts from nowMs: at 1,000,000 ms with the default
    // of 3600 seconds, expiry is 4,600,000 ms.
    if (const auto expiresAt = readJsonField<std::optional<qint64>>(json, "expires_at"))
        session.expiresAtMs = *expiresAt * 1000;
    else
        session.expiresAtMs = nowMs + readJsonField<qint64>(json, "expires_in", 3600) * 1000;
    const auto user = json.find("user");
    if (user == json.end())
        throw JsonTypeError("The session has no user");
    session.user = BackendUser::fromJson(*user);
    return session;
}

Json BackendSession::toJson() const
{
    // Uses the field names fromJson() reads, so a stored session can be restored. Only the
    // absolute expiry is written; the division drops the milliseconds, so 4,600,999 comes back as
    // 4,600,000, slightly early rather than late.
    return Json {{"access_token", toStdString(accessToken)},
        {"refresh_token", toStdString(refreshToken)}, {"expires_at", expiresAtMs / 1000},
        {"user", user.toJson()}};
}

// The text of the exception carries only the status; what the function itself answered travels in
// the details.
BackendFunctionError::BackendFunctionError(int status, Json details)
    : std::runtime_error("Edge function returned a non-2xx status code: " + std::to_string(status))
    , _status(status)
    , _details(std::move(details))
{
}

QString BackendTableQuery::queryText() const
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("select"), QStringLiteral("*"));
    for (const auto &[column, value] : equals) {
        // Strings are inserted bare, because their JSON form would add quotes to the filter: "abc"
        // gives eq.abc, while the number 5 gives eq.5.
        const QString text = value.is_string() ? fromStdString(value.get<std::string>())
                                               : QString::fromUtf8(jsonToCompactText(value));
        query.addQueryItem(column, QStringLiteral("eq.") + text);
    }
    if (orderBy) {
        // Direction comes before null placement: "created_at", descending with nulls last, gives
        // "created_at.desc.nullslast".
        QString order = *orderBy + (descending ? QStringLiteral(".desc") : QStringLiteral(".asc"));
        if (nullsLast)
            order += QStringLiteral(".nullslast");
        query.addQueryItem(QStringLiteral("order"), order);
    }
    if (limit)
        query.addQueryItem(QStringLiteral("limit"), QString::number(*limit));
    return query.toString(QUrl::FullyEncoded);
}

// ---- Client ----------------------------------------------------------------------------------

HostedBackendClient::HostedBackendClient(PassKey, Options options)
    : _options(std::move(options))
    , _network(std::make_unique<QNetworkAccessManager>())
{
    // Requests carry the API key and a bearer token in their headers; a redirect to another
    // scheme, host or port is not followed, so they do not travel there.
    _network->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

HostedBackendClient::~HostedBackendClient()
{
    abortReplies(*_network);
}

QCoro::Task<std::shared_ptr<HostedBackendClient>> HostedBackendClient::start(Options options)
{
    QUrl base(options.baseUrl);
    const bool loopback = QHostAddress(base.host()).isLoopback()
        || base.host() == QLatin1String("localhost");
    if (!base.isValid() || base.host().isEmpty()
        || !(base.scheme() == QLatin1String("https")
            || (base.scheme() == QLatin1String("http") && loopback))) {
        throw BackendRequestError("The backend URL must be an https URL");
    }
    if (options.anonKey.trimmed().isEmpty())
        throw BackendRequestError("The backend anonymous key is blank");
    // The preferences store is optional, since _restore() consults it only when it is set.
    if (!options.scheduler || !options.secureStore)
        throw BackendRequestError("The backend client needs a scheduler and a secure store");
    options.anonKey = options.anonKey.trimmed();
    options.baseUrl = base.adjusted(QUrl::StripTrailingSlash);
    // _restore() calls shared_from_this(), which works only once a shared pointer owns the object,
    // so it cannot run from the constructor.
    auto client = std::make_shared<HostedBackendClient>(PassKey {}, std::move(options));
    co_await client->_restore();
    co_return client;
}

// Expiry is measured on the scheduler's own clock, so the comparisons and the timer delays share
// one notion of time.
qint64 HostedBackendClient::_nowMs() const
{
    return _options.scheduler->clock().nowMs();
}

QString HostedBackendClient::_storageKey() const
{
    // Built from the first label of the host: "abc.example.com" gives "sb-abc-auth-token". The
    // code verifier's key extends this one, so a change here would lose stored sessions and
    // pending sign-ins alike.
    return QStringLiteral("sb-%1-auth-token").arg(_options.baseUrl.host().section(u'.', 0, 0));
}

QNetworkRequest HostedBackendClient::_request(
    const QString &path, const QString &query, const QString &bearer) const
{
    QUrl url = _options.baseUrl;
    url.setPath(url.path() + path);
    // The query arrives already encoded. A null one, as invokeFunction() passes, leaves the URL
    // without a query.
    url.setQuery(query, QUrl::StrictMode);
    QNetworkRequest request = serviceRequest(url, _options.requestTimeout);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("apikey", _options.anonKey.toUtf8());
    request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    return request;
}

// Returns whatever HTTP status came back, errors included, and leaves the judgement to the caller.
// It throws only when there is no answer, the reply was dropped or the body is too large.
QCoro::Task<HostedBackendClient::Answer> HostedBackendClient::_send(
    QNetworkRequest request, QByteArray verb, QByteArray body)
{
    const auto self = shared_from_this();
    // Null and empty bodies differ here: a null array sends no body at all, while the empty but
    // non-null one from signOut() goes out as a body of zero bytes.
    QPointer<QNetworkReply> reply = body.isNull()
        ? _network->sendCustomRequest(request, verb)
        : _network->sendCustomRequest(request, verb, body);
    bool tooLarge = false;
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
        [reply, &tooLarge](qint64 received, qint64 total) {
            // The total is -1 while the length is unknown, so the bytes received are checked as
            // well. Aborting finishes the reply, which ends the wait below.
            if (received > kMaxResponseBytes || total > kMaxResponseBytes) {
                tooLarge = true;
                reply->abort();
            }
        });
    co_await reply.get();
    // The guarded pointer turns null if the reply was deleted during the wait; it must be tested
    // before any use.
    if (!reply)
        throw BackendRequestError("The account backend request was dropped");
    reply->deleteLater();
    // Comes before the status check because an aborted reply may already hold status 200, and its
    // cut-off body would pass for a good answer.
    if (tooLarge)
        throw BackendRequestError("The account backend's answer is too large");
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // No status means that no HTTP answer arrived. Qt reports an expired transfer timeout as a
    // cancelled operation, hence the two error codes for one case.
    if (answer.status == 0) {
        const bool timedOut = reply->error() == QNetworkReply::OperationCanceledError
            || reply->error() == QNetworkReply::TimeoutError;
        throw BackendRequestError(timedOut ? "The account backend did not answer in time"
                                           : "The account backend cannot be reached");
    }
    answer.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    answer.body = reply->readAll();
    if (answer.body.size() > kMaxResponseBytes)
        throw BackendRequestError("The account backend's answer is too large");
    co_return answer;
}

// ---- Session ---------------------------------------------------------------------------------

QCoro::Task<void> HostedBackendClient::_restore()
{
    const auto self = shared_from_this();
    const QString key = _storageKey();
    std::optional<QString> stored;
    try {
        stored = co_await _options.secureStore->read(key);
    } catch (const std::exception &error) {
        qCDebug(lcBackend) << "The stored account session cannot be read:" << error.what();
    }
    // An earlier installation kept the session in the preferences file: move it once.
    if (_options.preferences && _options.preferences->contains(key)) {
        std::optional<QString> legacy;
        try {
            legacy = _options.preferences->readText(key);
        } catch (const std::exception &) {
            // Not a session of ours; it goes all the same.
        }
        // A copy in the secure store wins over the old one, and an unreadable old one is given up.
        // Otherwise the old entry is removed only after the write succeeded; if that fails, it
        // stays for a later start.
        bool moved = !legacy || stored.has_value();
        if (!moved) {
            try {
                co_await _options.secureStore->write(key, *legacy);
                stored = legacy;
                moved = true;
            } catch (const std::exception &error) {
                qCDebug(lcBackend) << "The account session cannot be moved to the secure store:"
                                   << error.what();
            }
        }
        if (moved)
            _options.preferences->remove(key);
    }
    if (stored && !stored->isEmpty()) {
        // C++ does not allow co_await inside a catch handler, so the handler only sets a flag and
        // the removal follows outside it.
        bool unreadable = false;
        try {
            _session = BackendSession::fromJson(parseJsonText(stored->toUtf8()), _nowMs());
        } catch (const JsonFormatError &) {
            unreadable = true;
        }
        if (unreadable) {
            qCDebug(lcBackend) << "The stored account session is unreadable; it is dropped.";
            try {
                co_await _options.secureStore->remove(key);
            } catch (const std::exception &) {
            }
        }
    }
    if (_session && _session->expiresAtMs - kRefreshMarginMs <= _nowMs()) {
        try {
            co_await refreshSession();
        } catch (const std::exception &error) {
            qCDebug(lcBackend) << "The restored account session was not refreshed:" << error.what();
        }
    }
    _armRefreshTimer();
    _authEvents.add(BackendAuthEvent::initialSession);
}

// Cancels the previous timer first, so that a new session does not leave an old refresh pending.
// With a margin of 60,000 ms, for example, a token with an hour left would be refreshed after
// 3,540,000 ms.
void HostedBackendClient::_armRefreshTimer()
{
    _refreshTimer.cancel();
    if (!_session)
        return;
    // A weak pointer, so that a pending timer does not keep an otherwise released client alive.
    const std::weak_ptr<HostedBackendClient> weak = weak_from_this();
    _refreshTimer = _options.scheduler->schedule(
        _session->expiresAtMs - kRefreshMarginMs - _nowMs(), [weak] {
            if (const auto client = weak.lock())
                spawn(client->refreshSession(), QStringLiteral("refreshing the account session"));
        });
}

// Lets one refresh run at a time. The first caller does the work, and callers that arrive
// meanwhile wait for the same future, so the same refresh token is not sent by two overlapping
// calls.
QCoro::Task<BackendSession> HostedBackendClient::refreshSession()
{
    const auto self = shared_from_this();
    if (!_refreshInFlight) {
        if (!_session)
            throw BackendRequestError("Not signed in");
        Completer<BackendSession> completer;
        // Must be set before the first co_await, since other callers can enter during that
        // suspension and look for it.
        _refreshInFlight = completer.future();
        try {
            completer.complete(co_await _runRefresh(_session->refreshToken));
        } catch (...) {
            completer.fail(std::current_exception());
        }
        // The future is copied out so that the slot can be cleared before its result is passed on;
        // a later call then starts a new refresh instead of receiving this outcome.
        const auto finished = *_refreshInFlight;
        _refreshInFlight.reset();
        co_return co_await finished;
    }
    const auto running = *_refreshInFlight;
    co_return co_await running;
}

// The token is taken by value because _session can change during the request. On a refusal the
// session is dropped only if it still holds this very token, so one adopted in the meantime
// survives.
QCoro::Task<BackendSession> HostedBackendClient::_runRefresh(QString refreshToken)
{
    const auto self = shared_from_this();
    int refusedStatus = -1;
    try {
        Json body {{"refresh_token", toStdString(refreshToken)}};
        BackendSession session
            = co_await _tokenRequest(QStringLiteral("refresh_token"), std::move(body));
        co_await _adopt(session, BackendAuthEvent::tokenRefreshed);
        co_return session;
    } catch (const BackendRequestError &error) {
        refusedStatus = error.status();
        // Statuses 400 to 499 count as a refusal, except 429, which only asks for patience. So 400
        // ends the session, while 429 or 503 keeps it and schedules another attempt in 30 seconds.
        if (!(refusedStatus >= 400 && refusedStatus < 500 && refusedStatus != 429)) {
            // No usable answer: the session stays and the refresh is tried again later.
            if (_session) {
                const std::weak_ptr<HostedBackendClient> weak = weak_from_this();
                _refreshTimer = _options.scheduler->schedule(kRefreshRetryDelayMs, [weak] {
                    if (const auto client = weak.lock()) {
                        spawn(client->refreshSession(),
                            QStringLiteral("refreshing the account session"));
                    }
                });
            }
            throw;
        }
    }
    // A refused refresh token ends the session.
    if (_session && _session->refreshToken == refreshToken)
        co_await _forgetSession();
    // Thrown here rather than in the handler above, because dropping the session needs a co_await.
    // The status is passed along for the caller.
    throw BackendRequestError("The account backend refused the session's refresh token (HTTP "
            + std::to_string(refusedStatus) + ")",
        refusedStatus);
}

// Serves both the refresh and the sign-in exchange. It authorises with the anonymous key, since
// neither can count on a valid access token, and it leaves installing the session to the caller.
QCoro::Task<BackendSession> HostedBackendClient::_tokenRequest(QString grantType, Json body)
{
    const auto self = shared_from_this();
    const Answer answer = co_await _send(
        _request(QStringLiteral("/auth/v1/token"), QStringLiteral("grant_type=") + grantType,
            _options.anonKey),
        QByteArrayLiteral("POST"), jsonToCompactText(body));
    if (answer.status < 200 || answer.status >= 300) {
        throw BackendRequestError(
            "The account backend refused the token request (HTTP " + std::to_string(answer.status)
                + ")",
            answer.status);
    }
    try {
        co_return BackendSession::fromJson(parseJsonText(answer.body), _nowMs());
    } catch (const JsonFormatError &) {
        throw BackendRequestError("The account backend's token answer is not a session");
    }
}

// Memory and timer come first, then the store, then the event, so listeners find the session in
// place. A failed write costs only persistence: the user stays signed in until the program ends.
QCoro::Task<void> HostedBackendClient::_adopt(BackendSession session, BackendAuthEvent event)
{
    const auto self = shared_from_this();
    _session = session;
    _armRefreshTimer();
    try {
        co_await _options.secureStore->write(
            _storageKey(), QString::fromUtf8(jsonToCompactText(session.toJson())));
    } catch (const std::exception &error) {
        qCDebug(lcBackend) << "The account session is kept for this run only:" << error.what();
    }
    _authEvents.add(event);
}

// Clears the memory and announces the sign-out before touching the store, so listeners need not
// wait for a slow removal.
QCoro::Task<void> HostedBackendClient::_forgetSession()
{
    const auto self = shared_from_this();
    _session.reset();
    _refreshTimer.cancel();
    _authEvents.add(BackendAuthEvent::signedOut);
    try {
        co_await _options.secureStore->remove(_storageKey());
    } catch (const std::exception &error) {
        qCDebug(lcBackend) << "The stored account session cannot be removed:" << error.what();
    }
}

QCoro::Task<std::optional<BackendSession>> HostedBackendClient::validSession()
{
    const auto self = shared_from_this();
    if (!_session)
        co_return std::nullopt;
    // The exact complement of the test in _restore(): a session right at the margin is refreshed.
    // If that refresh fails, the exception reaches the caller, and no anonymous request is made in
    // its place.
    if (_session->expiresAtMs - kRefreshMarginMs > _nowMs())
        co_return _session;
    co_return co_await refreshSession();
}

// The local session ends whatever the backend says. A failure is kept aside, because the handler
// cannot await, and is rethrown only after _forgetSession() has finished.
QCoro::Task<void> HostedBackendClient::signOut()
{
    const auto self = shared_from_this();
    if (!_session)
        co_return;
    std::exception_ptr failure;
    try {
        const Answer answer = co_await _send(_request(QStringLiteral("/auth/v1/logout"),
                                                 QStringLiteral("scope=local"), _session->accessToken),
            QByteArrayLiteral("POST"), QByteArray(""));
        // An access token the backend no longer knows has no session left to end.
        const bool gone = answer.status == 401 || answer.status == 403 || answer.status == 404;
        if ((answer.status < 200 || answer.status >= 300) && !gone) {
            throw BackendRequestError("The account backend refused the sign-out (HTTP "
                    + std::to_string(answer.status) + ")",
                answer.status);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await _forgetSession();
    if (failure)
        std::rethrow_exception(failure);
}

// Starts a PKCE sign-in: the secret verifier goes to the secure store and only its hash is
// returned. A second call overwrites the first verifier, so only the latest attempt can be
// completed. If the write fails, no challenge is given out.
QCoro::Task<QString> HostedBackendClient::createCodeChallenge()
{
    const auto self = shared_from_this();
    // Eight 32-bit numbers make up the 32 bytes.
    std::array<quint32, kVerifierBytes / 4> random {};
    QRandomGenerator::system()->fillRange(random.data(), random.size());
    const QByteArray verifier
        = base64Url(QByteArray(reinterpret_cast<const char *>(random.data()), kVerifierBytes));
    co_await _options.secureStore->write(
        _storageKey() + QStringLiteral("-code-verifier"), QString::fromLatin1(verifier));
    // PKCE hashes the encoded verifier text, not the random bytes behind it.
    co_return QString::fromLatin1(
        base64Url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)));
}

// Returns false when the link has no code or no verifier is stored, and throws when the store or
// the exchange fails. True means that the session is installed and signedIn has been sent.
QCoro::Task<bool> HostedBackendClient::completeSessionFromLink(QUrl link)
{
    const auto self = shared_from_this();
    const QString code
        = linkParameters(link).queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded).trimmed();
    if (code.isEmpty()) {
        qCDebug(lcBackend) << "A sign-in link without a code was ignored.";
        co_return false;
    }
    const QString verifierKey = _storageKey() + QStringLiteral("-code-verifier");
    const std::optional<QString> verifier = co_await _options.secureStore->read(verifierKey);
    if (!verifier || verifier->isEmpty()) {
        qCDebug(lcBackend) << "A sign-in link was ignored: no sign-in of this device is pending.";
        co_return false;
    }
    // A verifier serves one exchange, whatever its outcome.
    co_await _options.secureStore->remove(verifierKey);
    Json body {{"auth_code", toStdString(code)}, {"code_verifier", toStdString(*verifier)}};
    BackendSession session = co_await _tokenRequest(QStringLiteral("pkce"), std::move(body));
    co_await _adopt(std::move(session), BackendAuthEvent::signedIn);
    co_return true;
}

// ---- Data ------------------------------------------------------------------------------------

QCoro::Task<std::optional<Json>> HostedBackendClient::selectMaybeSingle(BackendTableQuery query)
{
    const auto self = shared_from_this();
    const auto session = co_await validSession();
    const QString bearer = session ? session->accessToken : _options.anonKey;
    const Answer answer = co_await _send(
        _request(QStringLiteral("/rest/v1/") + QString::fromLatin1(QUrl::toPercentEncoding(query.table)),
            query.queryText(), bearer),
        QByteArrayLiteral("GET"), QByteArray());
    if (answer.status < 200 || answer.status >= 300) {
        throw BackendRequestError("The account backend refused the read of \"" + toStdString(query.table)
                + "\" (HTTP " + std::to_string(answer.status) + ")",
            answer.status);
    }
    Json rows;
    try {
        rows = parseJsonText(answer.body);
    } catch (const JsonFormatError &) {
        throw BackendRequestError("The account backend's answer is not JSON");
    }
    if (!rows.is_array())
        throw BackendRequestError("The account backend's answer is not a list of rows");
    if (rows.empty())
        co_return std::nullopt;
    co_return rows.front();
}

// Returns the function's answer as JSON: parsed if it is declared as JSON, as a string otherwise,
// and null when the body is blank.
QCoro::Task<Json> HostedBackendClient::invokeFunction(QString name, Json body)
{
    const auto self = shared_from_this();
    const auto session = co_await validSession();
    const QString bearer = session ? session->accessToken : _options.anonKey;
    const Answer answer = co_await _send(
        _request(QStringLiteral("/functions/v1/") + QString::fromLatin1(QUrl::toPercentEncoding(name)),
            QString(), bearer),
        QByteArrayLiteral("POST"), jsonToCompactText(body));
    Json data;
    if (!answer.body.trimmed().isEmpty()) {
        if (isJsonContentType(answer.contentType)) {
            try {
                data = parseJsonText(answer.body);
            } catch (const JsonFormatError &) {
                // Broken JSON is an error of its own only after a success status. With a failure
                // status the raw text is kept instead, so that the BackendFunctionError below
                // still reports the status along with what was sent.
                if (answer.status >= 200 && answer.status < 300)
                    throw BackendRequestError("The edge function's answer is not valid JSON");
                data = toStdString(QString::fromUtf8(answer.body));
            }
        } else {
            data = toStdString(QString::fromUtf8(answer.body));
        }
    }
    if (answer.status < 200 || answer.status >= 300)
        throw BackendFunctionError(answer.status, std::move(data));
    co_return data;
}

} // namespace paxlume
