#pragma once

// A thin client of the hosted account backend (a Supabase project): its authentication service
// (session restore, token refresh, the PKCE code exchange, sign-out), table reads through its
// REST interface, and edge functions with a JSON body. It lives for the process.
//
// The session (access and refresh token) is kept only in the secure store, never in the
// preferences file or a log; a session that an earlier installation left in the preferences
// file is moved to the secure store once and removed from the file. A sign-in link completes a
// session only through the PKCE code flow, for a code whose verifier this client created: tokens
// carried by a link are never adopted, so a crafted link cannot attach this desktop to someone
// else's account.
//
// Every request gives up after the configured time without progress, follows redirects only to
// the same origin and reads at most kMaxResponseBytes of an answer.

#include "core/async/broadcast_stream.h"
#include "core/async/scheduler.h"
#include "core/async/shared_future.h"
#include "core/domain/json/json_codec.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;
class QNetworkRequest;

namespace paxlume {

class PreferencesStore;
class SecureStore;

struct BackendUser {
    QString id;
    QString email;
    // When the e-mail address was confirmed (the backend's ISO 8601 text); none: not yet.
    std::optional<QString> emailConfirmedAt;

    static BackendUser fromJson(const Json &json);
    Json toJson() const;
};

struct BackendSession {
    QString accessToken;
    QString refreshToken;
    // When the access token expires, in ms since the epoch.
    qint64 expiresAtMs = 0;
    BackendUser user;

    // From a token answer ("expires_at" in seconds, else "expires_in" from `nowMs`) or from the
    // stored form. Throws JsonTypeError / JsonFormatError when a token or the user id is missing.
    static BackendSession fromJson(const Json &json, qint64 nowMs);
    Json toJson() const;
};

enum class BackendAuthEvent { initialSession, signedIn, tokenRefreshed, signedOut };

// A request that did not give a usable answer: unreachable, timed out, too large, an HTTP error,
// an answer that is not the expected JSON. The text never carries a token or a request body.
class BackendRequestError : public std::runtime_error {
public:
    BackendRequestError(const std::string &message, int status = 0)
        : std::runtime_error(message)
        , _status(status)
    {
    }
    // The HTTP status; 0 when no answer came.
    int status() const { return _status; }

private:
    int _status;
};

// An edge function answered with a non-2xx status. `details` is its body: parsed JSON when it
// was JSON, else the text.
class BackendFunctionError : public std::runtime_error {
public:
    BackendFunctionError(int status, Json details);
    int status() const { return _status; }
    const Json &details() const { return _details; }

private:
    int _status;
    Json _details;
};

// A read of one table: equality filters, an order, a limit.
struct BackendTableQuery {
    QString table;
    QList<QPair<QString, Json>> equals;
    std::optional<QString> orderBy;
    bool descending = false;
    bool nullsLast = false;
    std::optional<int> limit;

    // The REST query string (select=*, column=eq.value, order=..., limit=...).
    QString queryText() const;
};

class HostedBackendClient final : public std::enable_shared_from_this<HostedBackendClient> {
    struct PassKey { };

public:
    static constexpr qint64 kMaxResponseBytes = 1024 * 1024;
    // A token this close to its expiry is refreshed before it is used.
    static constexpr qint64 kRefreshMarginMs = 60'000;

    struct Options {
        QUrl baseUrl;
        QString anonKey;
        std::chrono::milliseconds requestTimeout {10'000};
        std::shared_ptr<SecureStore> secureStore;
        // The preferences an earlier installation may have left a session in.
        std::shared_ptr<PreferencesStore> preferences;
        Scheduler *scheduler = nullptr; // must outlive the client
    };

    // Checks the URL (https, or http to a loopback address), restores the stored session and
    // arms its refresh. Throws BackendRequestError for an unusable URL or key; a stored session
    // that cannot be read is dropped, not a failure.
    static QCoro::Task<std::shared_ptr<HostedBackendClient>> start(Options options);

    HostedBackendClient(PassKey, Options options);
    ~HostedBackendClient();
    HostedBackendClient(const HostedBackendClient &) = delete;
    HostedBackendClient &operator=(const HostedBackendClient &) = delete;

    // The session held now, as restored or last refreshed; none when signed out.
    const std::optional<BackendSession> &currentSession() const { return _session; }
    // Every change of the session from now on.
    Stream<BackendAuthEvent> authEvents() const { return _authEvents.stream(); }

    // Exchanges the refresh token for a new session. Single-flight: callers while one runs
    // share it, since the backend rotates refresh tokens and one used twice ends the session.
    // A refused refresh token signs out locally.
    QCoro::Task<BackendSession> refreshSession();
    // The current session, refreshed first when its access token is about to expire; none when
    // signed out.
    QCoro::Task<std::optional<BackendSession>> validSession();

    // Ends the session at the backend and here. The local session is gone also when the
    // backend could not be told; that failure is then rethrown.
    QCoro::Task<void> signOut();

    // PKCE: a new verifier, kept in the secure store, and its S256 challenge for a sign-in
    // request that will come back as a link with a code.
    QCoro::Task<QString> createCodeChallenge();
    // Completes a session from a sign-in link: only its "code", and only while a verifier is
    // held (used once). False when the link carries no usable code; tokens in it are ignored.
    QCoro::Task<bool> completeSessionFromLink(QUrl link);

    // At most one row (the first of the answer), or none.
    QCoro::Task<std::optional<Json>> selectMaybeSingle(BackendTableQuery query);
    // The function's answer: JSON when it sent JSON, else its text as a JSON string, or null when
    // empty. Throws BackendFunctionError for a non-2xx answer.
    QCoro::Task<Json> invokeFunction(QString name, Json body);

private:
    struct Answer {
        int status = 0;
        QByteArray contentType;
        QByteArray body;
    };
    QNetworkRequest _request(const QString &path, const QString &query, const QString &bearer) const;
    QCoro::Task<Answer> _send(QNetworkRequest request, QByteArray verb, QByteArray body);
    QCoro::Task<BackendSession> _runRefresh(QString refreshToken);
    QCoro::Task<BackendSession> _tokenRequest(QString grantType, Json body);
    QCoro::Task<void> _adopt(BackendSession session, BackendAuthEvent event);
    QCoro::Task<void> _forgetSession();
    QCoro::Task<void> _restore();
    void _armRefreshTimer();
    QString _storageKey() const;
    qint64 _nowMs() const;

    Options _options;
    std::unique_ptr<QNetworkAccessManager> _network;
    std::optional<BackendSession> _session;
    std::optional<SharedFuture<BackendSession>> _refreshInFlight;
    TimerHandle _refreshTimer;
    Broadcaster<BackendAuthEvent> _authEvents;
};

} // namespace paxlume
