// The account backend service against a fake backend on 127.0.0.1 that records every request:
// a real preferences file in a temporary folder, an in-memory secure store and a manual
// scheduler (the refresh rounds of a sign-in take no real time).

#include "support/async_test_support.h"
#include "support/fake_http_server.h"
#include "support/fake_secure_store.h"

#include "core/services/account_identity_service.h"
#include "core/services/app_backend_service.h"
#include "core/services/app_remote_config_service.h"
#include "core/services/crypto_utils.h"
#include "core/services/stores/preferences_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace paxlume {
// Runs the account backend service from creation to sign-out and checks both the state it reports
// and the exact requests it sends. Each test builds its own Fixture, seeds secrets or preferences,
// sets the server's answers, creates the service and drives its coroutines with run() or
// observe(). What the service should find at start has to be in place before create(), because the
// stored session is restored only there. Time comes from the manual scheduler, while the HTTP
// traffic goes through the real event loop. The access class lets a test await the service's state
// refresh directly, without a change in the session to trigger it.
class AppBackendTestAccess {
public:
    static QCoro::Task<void> refresh(AppBackendService &service)
    {
        return service._refreshCurrentState();
    }
};
} // namespace paxlume

namespace {

// Expected in the "apikey" header of a signed-in read, and as the bearer token when nobody is
// signed in.
constexpr auto kAnonKey = "anon-key-for-tests";
// Has to equal the key under which the client looks for its session; otherwise the seeded sessions
// go unnoticed and the tests start signed out.
constexpr auto kSessionKey = "sb-127-auth-token";
constexpr auto kAccessToken = "access-token-one";
// The profile rows in the tests spell this id out as "user-1", and the expected profile query
// filters by it, so a change here has to be made there too.
constexpr auto kUserId = "user-1";

FakeResponse json(int status, const QByteArray &body)
{
    return FakeResponse {status, {{"Content-Type", "application/json"}}, body};
}

// Differs from json() only in the content type. The tests use it for plain error pages and for
// JSON that arrives labelled as text.
FakeResponse text(int status, const QByteArray &body)
{
    return FakeResponse {status, {{"Content-Type", "text/plain"}}, body};
}

// Builds the one session format used both for the stored session and for the token endpoint's
// answer. The expiry is passed in milliseconds and written in whole seconds, so 3,600,999 becomes
// 3600. A verified address is expressed by a confirmation time, an unverified one by null. The
// e-mail goes in as given, blanks included, since some tests depend on them.
QByteArray sessionJson(qint64 expiresAtMs, const QString &email, bool verified,
    const QString &accessToken = QString::fromLatin1(kAccessToken))
{
    Json user {{"id", kUserId}, {"email", toStdString(email)}};
    user["email_confirmed_at"] = verified ? Json("2026-01-01T00:00:00Z") : Json(nullptr);
    return jsonToCompactText(Json {{"access_token", toStdString(accessToken)},
        {"refresh_token", "refresh-token-one"}, {"expires_at", expiresAtMs / 1000},
        {"user", user}});
}

// Member order matters: the service is declared last and so is released first, before the slot and
// the scheduler, to which it was given raw pointers, and before the server and the folder go away.
struct Fixture {
    FakeHttpServer server;
    QTemporaryDir dir;
    ManualScheduler scheduler;
    // Kept apart from the store objects: each call of dependencies() wraps the same state in a new
    // FakeSecureStore, so the contents survive a second create() and tests can inspect or edit
    // them directly.
    std::shared_ptr<FakeSecureState> secrets = std::make_shared<FakeSecureState>();
    std::shared_ptr<PreferencesStore> preferences;
    BackendClientSlot slot;
    std::shared_ptr<AppBackendService> service;

    Fixture()
    {
        // The file does not exist yet in the fresh folder, so the store starts empty. prefsPath()
        // can be used here because `dir` is declared earlier and already constructed.
        preferences = std::make_shared<PreferencesStore>(PreferencesStore::loadFile(prefsPath()));
        // Answers each path without a response of its own. For a table read an empty array means
        // "no such row", which is why many tests need not mention profiles or the remote
        // configuration.
        server.setDefaultResponse(json(200, "[]"));
    }

    QString prefsPath() const { return QDir(dir.path()).filePath(QStringLiteral("prefs.json")); }

    // With `configured` false both the address and the key keep their defaults, which gives the
    // service without a backend. The result is a plain value, so a test can change single settings
    // before passing it to create().
    AppBackendService::Dependencies dependencies(bool configured = true)
    {
        AppBackendService::Dependencies dependencies;
        if (configured) {
            dependencies.environment.baseUrl = server.baseUrl().toString();
            dependencies.environment.anonKey = QString::fromLatin1(kAnonKey);
        }
        dependencies.preferences = preferences;
        dependencies.secureStore = std::make_shared<FakeSecureStore>(secrets);
        // Raw pointers to fixture members, here and for the slot below: a service must not be used
        // after its fixture is gone.
        dependencies.scheduler = &scheduler;
        dependencies.readAppVersion = [] { return QStringLiteral("1.2.3"); };
        dependencies.requestTimeout = std::chrono::milliseconds(5'000);
        dependencies.clientSlot = &slot;
        return dependencies;
    }

    // Only changes the stored secrets. A running service does not notice, so call it before
    // create(). The session expires one hour after the manual clock's present time, 3,600,000 ms
    // ahead.
    void seedSession(const QString &email, bool verified)
    {
        secrets->items.insert(QString::fromLatin1(kSessionKey),
            QString::fromUtf8(sessionJson(nowMs() + 3'600'000, email, verified)));
    }

    // Session expiry has to be based on this clock and not on the system's, because the service
    // gets its time from the same scheduler.
    qint64 nowMs() const { return scheduler.clock().nowMs(); }

    // Runs the loop (bounded) until the task finished, moving manual time by `stepMs` a round.
    template <typename T>
    std::shared_ptr<Outcome<T>> run(QCoro::Task<T> task, qint64 stepMs = 0)
    {
        // The outcome is shared between the observer and the caller, so it stays valid if the wait
        // below ends before the task does.
        auto outcome = observe(std::move(task));
        // The result of the wait is not reported: after 10 seconds the outcome comes back with
        // `done` still false, so callers have to check it before they use its value.
        QTest::qWaitFor(
            [&] {
                // Time moves before the check and again on every poll. With a step of 50, a pause
                // of 200 ms on the scheduler is over after four polls; with the default of 0 the
                // clock stands still.
                scheduler.advanceMs(stepMs);
                return outcome->done;
            },
            10'000);
        return outcome;
    }

    bool create(bool configured = true)
    {
        // A second call replaces the service but keeps the fixture's secrets, slot and
        // preferences, much like a restart on the same machine.
        const auto outcome = run(AppBackendService::create(dependencies(configured)));
        if (!outcome->succeeded())
            return false;
        service = *outcome->value;
        return true;
    }
};

} // namespace

// Needed so that a FakeResponse can be a column of the test tables. The macro has to stand outside
// any namespace and before the first addColumn that uses the type.
Q_DECLARE_METATYPE(FakeResponse)

class TestAppBackendService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void blankSettingsMakeNoRequest_data();
    void blankSettingsMakeNoRequest();
    void accountStateFollowsSessionAndProfile_data();
    void accountStateFollowsSessionAndProfile();
    void failedProfileQueryRenewsTheSameUser();
    void identicalStatesPublishOnce();
    void edgeFunctions_data();
    void edgeFunctions();
    void registerDeviceSendsTheDevice();
    void formFactorsAndDisplayNames();
    void finalizeNeverVerified();
    void finalizeVerifiedOnThirdRound();
    void remoteConfig_data();
    void remoteConfig();
    void remoteConfigExactQueryAndCache();
    void sessionNeverInPreferences();
    void concurrentRefreshesSendOneTokenRequest();
    void signInLinks();
    void signOut();
};

void TestAppBackendService::blankSettingsMakeNoRequest_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("key");
    // Blanks instead of an empty string: a setting that holds only whitespace has to count as
    // missing. One missing half is enough to leave the service unconfigured.
    QTest::newRow("blank url") << QStringLiteral("  ") << QString::fromLatin1(kAnonKey);
    QTest::newRow("blank key") << QStringLiteral("http://127.0.0.1:1") << QStringLiteral(" ");
    QTest::newRow("both blank") << QString() << QString();
}

void TestAppBackendService::blankSettingsMakeNoRequest()
{
    QFETCH(QString, url);
    QFETCH(QString, key);
    Fixture fixture;
    auto dependencies = fixture.dependencies();
    dependencies.environment.baseUrl = url;
    dependencies.environment.anonKey = key;
    // Missing settings are no error for create(): it delivers a working service that answers
    // locally.
    auto created = fixture.run(AppBackendService::create(dependencies));
    QVERIFY(created->succeeded());
    const auto service = *created->value;
    QVERIFY(!service->isConfigured());
    QVERIFY(!service->client());
    QVERIFY(!service->accountState().isConfigured);
    QVERIFY(!service->accountState().isLoggedIn);

    // The call itself succeeds and carries the error inside the response, so callers have to look
    // at the response and cannot rely on an exception. The calls below end quietly instead:
    // registration reports success, sign-out completes and the configuration falls back to
    // defaults.
    const auto invoked = fixture.run(service->safeInvoke(QStringLiteral("register-device"), {}));
    QVERIFY(invoked->succeeded());
    QCOMPARE(invoked->value->error->code(), QStringLiteral("INTERNAL_ERROR"));
    QCOMPARE(invoked->value->error->message(), QStringLiteral("Backend is not configured."));
    QVERIFY(fixture.run(service->registerDevice())->value->isSuccess());
    QVERIFY(fixture.run(service->signOut())->succeeded());
    QCOMPARE(fixture.run(service->loadRemoteConfig())->value->desktopLinkEnabled, true);
    QVERIFY(fixture.server.requests().isEmpty());
}

void TestAppBackendService::accountStateFollowsSessionAndProfile_data()
{
    QTest::addColumn<QString>("sessionEmail");
    QTest::addColumn<FakeResponse>("profile");
    QTest::addColumn<QString>("expectedEmail");
    // The two sources are treated differently: the profile's address is taken as it is, leading
    // blank included, while the session's address is trimmed before it serves as the fallback.
    QTest::newRow("profile e-mail wins, untrimmed")
        << QStringLiteral("session@example.com")
        << json(200, R"([{"id":"user-1","email":" Profile@Example.com"}])")
        << QStringLiteral(" Profile@Example.com");
    QTest::newRow("missing row: the session's trimmed e-mail")
        << QStringLiteral("  A@B.com ") << json(200, "[]") << QStringLiteral("A@B.com");
    QTest::newRow("null profile e-mail") << QStringLiteral("a@b.com")
                                         << json(200, R"([{"id":"user-1","email":null}])")
                                         << QStringLiteral("a@b.com");
    // Here no earlier state exists whose address could be kept, so the session has to supply it.
    // The test after this one covers the case where there is one.
    QTest::newRow("failed query, no earlier state")
        << QStringLiteral("a@b.com") << text(500, "down") << QStringLiteral("a@b.com");
}

void TestAppBackendService::accountStateFollowsSessionAndProfile()
{
    QFETCH(QString, sessionEmail);
    QFETCH(FakeResponse, profile);
    QFETCH(QString, expectedEmail);
    Fixture fixture;
    fixture.seedSession(sessionEmail, true);
    // Set before create(), because the profile is read while the service is being created;
    // afterwards the state would already hold the session's address.
    fixture.server.setPathResponse(QStringLiteral("/rest/v1/profiles"), profile);
    QVERIFY(fixture.create());

    const BackendAccountState state = fixture.service->accountState();
    QVERIFY(state.isConfigured);
    QVERIFY(state.isLoggedIn);
    QVERIFY(state.emailVerified);
    QCOMPARE(state.accountUserId, QString::fromLatin1(kUserId));
    QCOMPARE(state.accountEmail, expectedEmail);
    // The fingerprint is taken from the normalized address even though the state shows the
    // untrimmed one, so spelling variants of one address that normalize alike share a fingerprint.
    QCOMPARE(state.accountFingerprint,
        CryptoUtils::hashText(AccountIdentityService::normalizeEmail(expectedEmail)));
    const auto profileReads = fixture.server.requestsTo(QStringLiteral("/rest/v1/profiles"));
    // Creation reads the profile once. A second read here would mean that the start-up refresh
    // runs twice.
    QCOMPARE(profileReads.size(), 1);
    QCOMPARE(profileReads.first().query.toString(QUrl::FullyDecoded),
        QStringLiteral("select=*&id=eq.user-1&limit=1"));
    // The two credentials are separate: the user's token authorizes the read, while the anonymous
    // key still goes along in its own header.
    QCOMPARE(profileReads.first().header("authorization"), QByteArray("Bearer ") + kAccessToken);
    QCOMPARE(profileReads.first().header("apikey"), QByteArray(kAnonKey));
}

void TestAppBackendService::failedProfileQueryRenewsTheSameUser()
{
    Fixture fixture;
    fixture.seedSession(QStringLiteral(""), true);
    fixture.server.setPathResponse(QStringLiteral("/rest/v1/profiles"),
        json(200, R"([{"id":"user-1","email":"kept@example.com"}])"));
    QVERIFY(fixture.create());
    QCOMPARE(fixture.service->accountState().accountEmail, QStringLiteral("kept@example.com"));

    // The profile cannot be read now: the same user keeps the e-mail known so far.
    fixture.server.setPathResponse(QStringLiteral("/rest/v1/profiles"), text(503, "busy"));
    // A failed profile read must not make the refresh itself fail; it leaves the user signed in
    // with what was known before.
    QVERIFY(fixture.run(AppBackendTestAccess::refresh(*fixture.service))->succeeded());
    const BackendAccountState state = fixture.service->accountState();
    QVERIFY(state.isLoggedIn);
    QCOMPARE(state.accountEmail, QStringLiteral("kept@example.com"));
    QCOMPARE(state.accountFingerprint, AccountIdentityService::fingerprintForEmail("kept@example.com"));
}

void TestAppBackendService::identicalStatesPublishOnce()
{
    Fixture fixture;
    QVERIFY(fixture.create());
    QList<BackendAccountState> published;
    // The service is already signed out when the listener is added, so the first state recorded is
    // the sign-in. `published` is declared before the subscription and therefore outlives the
    // callback that writes to it.
    const Subscription listener = fixture.service->watchAccountState().listen(
        [&](const BackendAccountState &state) { published.append(state); });

    fixture.seedSession(QStringLiteral("a@b.com"), false);
    // The client restores only at start; a sign-in link is how a session arrives later.
    fixture.secrets->items.insert(QStringLiteral("sb-127-auth-token-code-verifier"),
        QStringLiteral("verifier"));
    // The answer to exchanging the code for a session. The verifier stored above is what makes the
    // client take the link as its own; without one a code is ignored, as signInLinks() shows.
    fixture.server.setPathResponse(QStringLiteral("/auth/v1/token"),
        json(200, sessionJson(fixture.nowMs() + 3'600'000, QStringLiteral("a@b.com"), false)));
    const auto linked = fixture.run(fixture.service->completeSignInLink(
        QUrl(QStringLiteral("paxlume://auth-callback?code=abc"))));
    QVERIFY(linked->succeeded() && *linked->value);
    // The state can be published after the link call has returned, so the test waits for it before
    // it asks for further refreshes.
    QVERIFY(QTest::qWaitFor([&] { return !published.isEmpty(); }, 5'000));
    // Two more refreshes that arrive at the same user, address and verification. Neither may
    // publish, because nothing in the state differs.
    QVERIFY(fixture.run(AppBackendTestAccess::refresh(*fixture.service))->succeeded());
    QVERIFY(fixture.run(AppBackendTestAccess::refresh(*fixture.service))->succeeded());
    // Gives a late publication the chance to arrive; otherwise the count below could be right only
    // because it was read too early.
    QTest::qWait(20);
    QCOMPARE(published.size(), 1);
    QVERIFY(published.first().isLoggedIn);
    QCOMPARE(published.first().accountEmail, QStringLiteral("a@b.com"));
}

void TestAppBackendService::edgeFunctions_data()
{
    QTest::addColumn<FakeResponse>("answer");
    QTest::addColumn<QString>("code"); // empty: success
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("data");

    // A "data" member is unwrapped and the callback sees only its content; the next row shows that
    // an object without one is handed over whole.
    QTest::newRow("data member") << json(200, R"({"data":{"device":"ok"}})") << QString()
                                 << QString() << QByteArray(R"({"device":"ok"})");
    QTest::newRow("whole object") << json(200, R"({"registered":true})") << QString()
                                  << QString() << QByteArray(R"({"registered":true})");
    // Neither a body nor a content type: a successful answer without content counts as an empty
    // object, so callers still receive an object.
    QTest::newRow("empty answer") << FakeResponse {200, {}, {}} << QString() << QString()
                                  << QByteArray("{}");
    QTest::newRow("JSON as text") << text(200, R"({"x":1})") << QString() << QString()
                                  << QByteArray(R"({"x":1})");
    // The HTTP status alone does not decide: with status 200, "success": false still makes the
    // call fail, with the code and message from the body.
    QTest::newRow("success false") << json(200,
        R"({"success":false,"error":{"code":"AUTH_REQUIRED","message":"Sign in first."}})")
                                   << QStringLiteral("AUTH_REQUIRED")
                                   << QStringLiteral("Sign in first.") << QByteArray();
    // The empty message means "not compared" here, unlike the empty code, which means success.
    // Only the code is fixed for this row.
    QTest::newRow("text that is not JSON") << text(200, "hello") << QStringLiteral("UNKNOWN")
                                           << QString() << QByteArray();
    // The content must be an object. An array under "data" is an error and is not passed on to the
    // callback.
    QTest::newRow("data not a map") << json(200, R"({"data":[1,2]})") << QStringLiteral("UNKNOWN")
                                    << QString() << QByteArray();
    QTest::newRow("non-2xx with JSON")
        << json(400, R"({"error":{"code":"INVALID_REQUEST","message":"Bad device."}})")
        << QStringLiteral("INVALID_REQUEST") << QStringLiteral("Bad device.") << QByteArray();
    QTest::newRow("non-2xx with JSON text")
        << text(401, R"({"code":"AUTH_REQUIRED","message":"Expired."})")
        << QStringLiteral("AUTH_REQUIRED") << QStringLiteral("Expired.") << QByteArray();
    // Without a readable error in the body, the code is a general one and the message carries the
    // HTTP status, here 500.
    QTest::newRow("non-2xx with text")
        << text(500, "boom") << QStringLiteral("EDGE_FUNCTION_ERROR")
        << QStringLiteral("Edge function returned a non-2xx status code: 500") << QByteArray();
    // The body is 12 bytes over the limit, 10 extra characters and the two quotes. It is valid
    // JSON, so only its size can be the reason for the failure.
    QTest::newRow("huge answer")
        << json(200, "\"" + QByteArray(HostedBackendClient::kMaxResponseBytes + 10, 'x') + "\"")
        << QStringLiteral("UNKNOWN") << QStringLiteral("The account backend's answer is too large")
        << QByteArray();
    QTest::newRow("malformed JSON") << json(200, "{\"a\":") << QStringLiteral("UNKNOWN")
                                    << QString() << QByteArray();
}

void TestAppBackendService::edgeFunctions()
{
    QFETCH(FakeResponse, answer);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(QByteArray, data);
    Fixture fixture;
    QVERIFY(fixture.create());
    fixture.server.setPathResponse(QStringLiteral("/functions/v1/some-function"), answer);
    std::optional<QByteArray> received;
    // The callback turns the data into the caller's type; here it only keeps the text. `received`
    // stays empty unless it was called, which is how the error rows prove that it was not.
    const auto outcome = fixture.run(fixture.service->safeInvoke(QStringLiteral("some-function"),
        Json {{"a", 1}}, [&](const Json &value) { received = jsonToCompactText(value); }));
    // Even for error rows the coroutine ends normally, and the failure is found in the response.
    QVERIFY(outcome->succeeded());
    const ApiResponse<> response = *outcome->value;
    if (code.isEmpty()) {
        QVERIFY(response.isSuccess());
        QCOMPARE(received, data);
    } else {
        QVERIFY(!response.isSuccess());
        QVERIFY(!received);
        QCOMPARE(response.error->code(), code);
        if (!message.isEmpty())
            QCOMPARE(response.error->message(), message);
    }
    const auto calls = fixture.server.requestsTo(QStringLiteral("/functions/v1/some-function"));
    // One request per call, also when the server answers 500 or sends garbage: the service does
    // not retry by itself.
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.first().body, QByteArray(R"({"a":1})"));
    // Signed out: the anonymous key stands in for a user token.
    QCOMPARE(calls.first().header("authorization"), QByteArray("Bearer ") + kAnonKey);
}

void TestAppBackendService::registerDeviceSendsTheDevice()
{
    Fixture fixture;
    fixture.seedSession(QStringLiteral("a@b.com"), true);
    QVERIFY(fixture.create());
    fixture.server.setPathResponse(
        QStringLiteral("/functions/v1/register-device"), json(200, R"({"data":{}})"));
    DeviceIdentity device;
    device.deviceId = QStringLiteral("device-1");
    device.displayName = QStringLiteral("Desk");
    device.platform = QStringLiteral("Linux");
    // With a session present, attaching the device already registers it, so the test needs no call
    // of registerDevice().
    QVERIFY(fixture.run(fixture.service->attachLocalDevice(device))->succeeded());

    const auto calls = fixture.server.requestsTo(QStringLiteral("/functions/v1/register-device"));
    QCOMPARE(calls.size(), 1);
    // The device itself supplies only id, name and platform. The form factor follows from "Linux",
    // the version comes from the fixture's reader, and the session is identified by a hash of the
    // access token.
    const Json expected {{"device_id", "device-1"}, {"device_name", "Desk"}, {"platform", "Linux"},
        {"form_factor", "desktop"},
        {"session_id", toStdString(CryptoUtils::hashText(QString::fromLatin1(kAccessToken)))},
        {"app_version", "1.2.3"}};
    QCOMPARE(calls.first().body, jsonToCompactText(expected));
    // Guards the hash above: the token belongs in the authorization header and must not appear in
    // the body, where it would be handled as ordinary device data.
    QVERIFY(!calls.first().body.contains(kAccessToken));
    QCOMPARE(calls.first().header("authorization"), QByteArray("Bearer ") + kAccessToken);
}

void TestAppBackendService::formFactorsAndDisplayNames()
{
    // The platform is searched for known words without regard to case, so "IPHONE" and
    // "my-android-tablet" both count. Anything else, the empty text included, is a desktop.
    for (const char *mobile : {"Android", "iOS", "IPHONE", "my-android-tablet"})
        QCOMPARE(AppBackendService::formFactorForPlatform(QString::fromLatin1(mobile)),
            QStringLiteral("mobile_phone"));
    for (const char *desktop : {"macOS", "Linux", ""})
        QCOMPARE(AppBackendService::formFactorForPlatform(QString::fromLatin1(desktop)),
            QStringLiteral("desktop"));
    QCOMPARE(AppBackendService::displayNameFallback(QStringLiteral(" ann@x.org ")),
        QStringLiteral("ann"));
    // An address with nothing before the "@" gives an empty name and not the general one; "Paxlume
    // User" is used only when the whole text is blank.
    QCOMPARE(AppBackendService::displayNameFallback(QStringLiteral("@x.org")), QString());
    QCOMPARE(AppBackendService::displayNameFallback(QStringLiteral("plain")),
        QStringLiteral("plain"));
    QCOMPARE(AppBackendService::displayNameFallback(QStringLiteral("  ")),
        QStringLiteral("Paxlume User"));
}

void TestAppBackendService::finalizeNeverVerified()
{
    Fixture fixture;
    fixture.seedSession(QStringLiteral("a@b.com"), false);
    QVERIFY(fixture.create());
    DeviceIdentity device;
    device.deviceId = QStringLiteral("device-1");
    QVERIFY(fixture.run(fixture.service->attachLocalDevice(device))->succeeded());
    // Creating the service and attaching the device may have read the profile already, so the
    // rounds are counted from here.
    const qsizetype readsBefore = fixture.server.requestsTo(QStringLiteral("/rest/v1/profiles")).size();

    // Moves the manual clock 50 ms per poll, so the pauses between the rounds pass without real
    // waiting. With the default step of 0 a pause on the scheduler would not end.
    const auto outcome = fixture.run(fixture.service->finalizeVerifiedEmailSignIn(), 50);
    QVERIFY(outcome->succeeded());
    // Never becoming verified is an ordinary result, false, and not a failure. By then the service
    // has read the profile once per round, kFinalizeRounds times in all.
    QCOMPARE(*outcome->value, false);
    QCOMPARE(fixture.server.requestsTo(QStringLiteral("/rest/v1/profiles")).size() - readsBefore,
        AppBackendService::kFinalizeRounds);
    // attachLocalDevice registered once (signed in); the failed finalize registers nothing more.
    QCOMPARE(fixture.server.requestsTo(QStringLiteral("/functions/v1/register-device")).size(), 1);
    QVERIFY(fixture.server.requestsTo(QStringLiteral("/functions/v1/send-signup-welcome")).isEmpty());
}

void TestAppBackendService::finalizeVerifiedOnThirdRound()
{
    Fixture fixture;
    fixture.seedSession(QStringLiteral(" New.User@Example.com "), false);
    QVERIFY(fixture.create());
    DeviceIdentity device;
    device.deviceId = QStringLiteral("device-1");
    device.platform = QStringLiteral("Linux");
    // The returned task is not awaited, so the sign-in below starts without waiting for this
    // registration. The test still expects a single register-device request at the end.
    fixture.service->attachLocalDevice(device);
    fixture.server.setPathResponse(QStringLiteral("/functions/v1/register-device"), json(200, "{}"));
    // The welcome mail is made to fail on purpose: the sign-in has to report success all the same.
    fixture.server.setPathResponse(
        QStringLiteral("/functions/v1/send-signup-welcome"), text(500, "mail is down"));
    const auto profileReads = [&] {
        return fixture.server.requestsTo(QStringLiteral("/rest/v1/profiles")).size();
    };
    const qsizetype before = profileReads();

    // Started with observe() and not with run(), so manual time stands still until the loop
    // further down moves it and the session can be changed between two rounds.
    const auto outcome = observe(fixture.service->finalizeVerifiedEmailSignIn());
    // Two unverified rounds, then the session is confirmed (the client refreshed it).
    QVERIFY(QTest::qWaitFor([&] { return profileReads() == before + 2; }, 5'000));
    // From now on the token endpoint delivers a confirmed user. The new access token makes this
    // session differ from the seeded one.
    fixture.server.setPathResponse(QStringLiteral("/auth/v1/token"),
        json(200,
            sessionJson(fixture.nowMs() + 3'600'000, QStringLiteral(" New.User@Example.com "), true,
                QStringLiteral("access-token-two"))));
    // Swaps the client's session while the finalize call is still pending, so that its next round
    // finds the address verified.
    QVERIFY(fixture.run(fixture.service->client()->refreshSession())->succeeded());
    QVERIFY(QTest::qWaitFor(
        [&] {
            fixture.scheduler.advanceMs(50);
            return outcome->done;
        },
        10'000));
    QVERIFY(outcome->succeeded());
    QCOMPARE(*outcome->value, true);
    QVERIFY(fixture.service->accountState().emailVerified);
    QCOMPARE(fixture.server.requestsTo(QStringLiteral("/functions/v1/register-device")).size(), 1);
    // The welcome request may still be on its way when the sign-in reports success, so it is
    // waited for separately.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return !fixture.server.requestsTo(QStringLiteral("/functions/v1/send-signup-welcome"))
                        .isEmpty();
        },
        5'000));
    const auto welcome
        = fixture.server.requestsTo(QStringLiteral("/functions/v1/send-signup-welcome")).first();
    QCOMPARE(welcome.body,
        QByteArray(R"({"user_id":"user-1","email":"New.User@Example.com","display_name":"New.User"})"));
}

void TestAppBackendService::remoteConfig_data()
{
    QTest::addColumn<bool>("configured");
    // A null QString stands for "no cache entry". remoteConfig() tests it with isNull(), so an
    // empty but non-null text would be written as an entry.
    QTest::addColumn<QString>("cache"); // null: none
    QTest::addColumn<FakeResponse>("answer");
    QTest::addColumn<QString>("expectedFeed"); // null: none
    QTest::addColumn<QString>("expectedCacheAfter"); // null: as before

    // The two feed addresses differ only in "cached" and "fetched", which shows in the result
    // where a configuration came from.
    const QString productionCache = QStringLiteral(
        R"({"environment":"production","desktop_update_feed_url":"https://cached/feed.xml"})");
    const FakeResponse row = json(200,
        R"([{"environment":"production","is_active":true,"desktop_update_feed_url":"https://fetched/feed.xml"}])");

    QTest::newRow("offline, no cache: defaults")
        << false << QString() << FakeResponse {} << QString() << QString();
    QTest::newRow("offline with a production cache")
        << false << productionCache << FakeResponse {} << QStringLiteral("https://cached/feed.xml")
        << QString();
    // A cache entry counts only for the production environment. One written for staging is passed
    // over, although its feed address is readable.
    QTest::newRow("offline with a staging cache: defaults")
        << false
        << QStringLiteral(R"({"environment":"staging","desktop_update_feed_url":"https://s/f"})")
        << FakeResponse {} << QString() << QString();
    QTest::newRow("corrupt cache: defaults")
        << false << QStringLiteral("{\"environment\":") << FakeResponse {} << QString() << QString();
    QTest::newRow("cache of the wrong kinds: defaults")
        << false << QStringLiteral(R"({"environment":"production","desktop_link_enabled":"yes"})")
        << FakeResponse {} << QString() << QString();
    QTest::newRow("fetched row replaces the cache")
        << true << productionCache << row << QStringLiteral("https://fetched/feed.xml")
        << QStringLiteral("https://fetched/feed.xml");
    // No active row is treated like a failed read: the cached configuration remains in use and the
    // entry is not cleared.
    QTest::newRow("no row: the cache, left as it was")
        << true << productionCache << json(200, "[]") << QStringLiteral("https://cached/feed.xml")
        << QString();
    QTest::newRow("server error: the cache")
        << true << productionCache << text(500, "down") << QStringLiteral("https://cached/feed.xml")
        << QString();
    QTest::newRow("malformed answer: the cache")
        << true << productionCache << json(200, "[{") << QStringLiteral("https://cached/feed.xml")
        << QString();
    // A number where text belongs rejects the fetched row, and the cache entry must stay untouched
    // by it.
    QTest::newRow("row of the wrong kinds: the cache")
        << true << productionCache << json(200, R"([{"desktop_update_feed_url":42}])")
        << QStringLiteral("https://cached/feed.xml") << QString();
    // Four characters of brackets and quotes around kMaxResponseBytes letters put this valid JSON
    // just over the limit.
    QTest::newRow("huge answer: the cache")
        << true << productionCache
        << json(200, "[\"" + QByteArray(HostedBackendClient::kMaxResponseBytes, 'x') + "\"]")
        << QStringLiteral("https://cached/feed.xml") << QString();
}

void TestAppBackendService::remoteConfig()
{
    QFETCH(bool, configured);
    QFETCH(QString, cache);
    QFETCH(FakeResponse, answer);
    QFETCH(QString, expectedFeed);
    QFETCH(QString, expectedCacheAfter);
    Fixture fixture;
    // Written before create(), so that the entry is there when the service first looks for its
    // configuration.
    if (!cache.isNull())
        fixture.preferences->setText(QStringLiteral("cached_remote_config"), cache);
    fixture.server.setPathResponse(QStringLiteral("/rest/v1/app_config"), answer);
    QVERIFY(fixture.create(configured));

    // The temporary service object lives until the whole statement ends, and run() blocks inside
    // that statement, so the load can use it throughout.
    const auto rollout = fixture.run(AppRemoteConfigService(fixture.service).load());
    QVERIFY(rollout->succeeded());
    QCOMPARE(rollout->value->desktopUpdateFeedUrl.value_or(QString()), expectedFeed);
    QCOMPARE(fixture.service->remoteConfig().desktopUpdateFeedUrl.value_or(QString()), expectedFeed);
    // A null expectation means that the entry must be exactly as it was, or still absent if there
    // was none. Only the row with a usable fetched answer expects new content.
    const auto cachedAfter = fixture.preferences->readText(QStringLiteral("cached_remote_config"));
    if (expectedCacheAfter.isNull())
        QCOMPARE(cachedAfter, cache.isNull() ? std::optional<QString>() : std::optional(cache));
    else
        QVERIFY(cachedAfter->contains(expectedCacheAfter));
    if (!configured)
        QVERIFY(fixture.server.requests().isEmpty());
}

void TestAppBackendService::remoteConfigExactQueryAndCache()
{
    Fixture fixture;
    // A complete row, including columns that are not part of the cached form.
    // "android_update_kind" is "apk" here and appears as "full_release" in the cache, so the cache
    // holds the interpreted configuration and not a copy of the row.
    const QByteArray row = R"([{"id":7,"environment":"production","is_active":true,
        "min_supported_android_version":"2.0.0","min_supported_desktop_version":null,
        "maintenance_message":"Back soon","desktop_link_enabled":false,
        "desktop_update_feed_url":"https://feed/appcast.xml","android_update_kind":"apk",
        "android_update_target_version":"3.1.0","android_update_title":"New",
        "android_update_message":"Update now","android_update_download_url":"https://dl/app.apk",
        "android_update_button_label":"Get it","android_update_download_file_name":"app.apk",
        "android_update_is_breaking":true,"updated_at":"2026-01-01T00:00:00Z"}])";
    fixture.server.setPathResponse(QStringLiteral("/rest/v1/app_config"), json(200, row));
    QVERIFY(fixture.create());

    const auto reads = fixture.server.requestsTo(QStringLiteral("/rest/v1/app_config"));
    QCOMPARE(reads.size(), 1);
    QCOMPARE(reads.first().method, QByteArray("GET"));
    // Active production rows only, newest first. Rows without a time sort last, so with a limit of
    // 1 they are taken only if no dated row exists.
    QCOMPARE(reads.first().query.toString(QUrl::FullyDecoded),
        QStringLiteral("select=*&environment=eq.production&is_active=eq.true"
                       "&order=updated_at.desc.nullslast&limit=1"));
    // An exact text comparison: it fixes the member order, keeps the missing desktop version as
    // null, and leaves out "id", "is_active" and "updated_at".
    QCOMPARE(fixture.preferences->readText(QStringLiteral("cached_remote_config")),
        QStringLiteral(
            R"({"environment":"production","min_supported_android_version":"2.0.0",)"
            R"("min_supported_desktop_version":null,"maintenance_message":"Back soon",)"
            R"("desktop_link_enabled":false,"desktop_update_feed_url":"https://feed/appcast.xml",)"
            R"("android_update_kind":"full_release","android_update_target_version":"3.1.0",)"
            R"("android_update_title":"New","android_update_message":"Update now",)"
            R"("android_update_download_url":"https://dl/app.apk",)"
            R"("android_update_button_label":"Get it",)"
            R"("android_update_download_file_name":"app.apk","android_update_is_breaking":true})"));

    // A fetched row whose cache cannot be written is not used: the preferences now live under a
    // path whose folder cannot be made (its parent is a file), as root too.
    QFile blocker(QDir(fixture.dir.path()).filePath(QStringLiteral("blocker")));
    // Opening for writing creates an empty file, so "blocker/prefs.json" names something below a
    // file and no folder can be created for it.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    fixture.preferences = std::make_shared<PreferencesStore>(PreferencesStore::loadFile(
        QDir(fixture.dir.path()).filePath(QStringLiteral("blocker/prefs.json"))));
    // The slot belongs to the fixture and outlasts a service, so whatever client the first
    // create() left in it would otherwise be carried over to the second.
    fixture.slot.client.reset();
    QVERIFY(fixture.create());
    // The server still delivers the full row with desktop_link_enabled false, so no feed and a
    // true value can only be the defaults.
    QCOMPARE(fixture.service->remoteConfig().desktopUpdateFeedUrl, std::nullopt);
    QCOMPARE(fixture.service->remoteConfig().desktopLinkEnabled, true);
}

void TestAppBackendService::sessionNeverInPreferences()
{
    Fixture fixture;
    // An earlier installation left the session in the preferences file.
    const QString session
        = QString::fromUtf8(sessionJson(fixture.nowMs() + 3'600'000, QStringLiteral("a@b.com"), true));
    // Placed where the session must no longer be kept. Creation has to move it: the user is signed
    // in, the preferences entry is gone, and the secure store holds the same text.
    fixture.preferences->setText(QString::fromLatin1(kSessionKey), session);
    QVERIFY(fixture.create());
    QVERIFY(fixture.service->accountState().isLoggedIn);
    QVERIFY(!fixture.preferences->contains(QString::fromLatin1(kSessionKey)));
    QCOMPARE(fixture.secrets->items.value(QString::fromLatin1(kSessionKey)), session);

    // A refreshed session goes to the secure store only.
    fixture.server.setPathResponse(QStringLiteral("/auth/v1/token"),
        json(200,
            sessionJson(fixture.nowMs() + 3'600'000, QStringLiteral("a@b.com"), true,
                QStringLiteral("access-token-rotated"))));
    QVERIFY(fixture.run(fixture.service->client()->refreshSession())->succeeded());
    // Reads the file itself and not the store, so leftovers on disk are found even if the store in
    // memory no longer knows them.
    QFile file(fixture.prefsPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    // The shared beginning of "access-token-one" and "access-token-rotated", so one check finds
    // either. The JSON member is spelled "access_token" and does not match.
    QVERIFY(!stored.contains("access-token"));
    QVERIFY(!stored.contains("refresh-token"));
    QVERIFY(fixture.secrets->items.value(QString::fromLatin1(kSessionKey))
                .contains(QStringLiteral("access-token-rotated")));
}

void TestAppBackendService::concurrentRefreshesSendOneTokenRequest()
{
    Fixture fixture;
    fixture.seedSession(QStringLiteral("a@b.com"), true);
    QVERIFY(fixture.create());
    fixture.server.setPathResponse(QStringLiteral("/auth/v1/token"),
        json(200,
            sessionJson(fixture.nowMs() + 3'600'000, QStringLiteral("a@b.com"), true,
                QStringLiteral("access-token-two"))));
    HostedBackendClient &client = *fixture.service->client();
    // Both calls start before the event loop runs again, so the second meets a refresh already
    // under way and has to share its result. Sending the refresh token twice could fail where each
    // token is accepted only once.
    const auto first = observe(client.refreshSession());
    const auto second = observe(client.refreshSession());
    QVERIFY(waitDone(first) && waitDone(second));
    QVERIFY(first->succeeded() && second->succeeded());
    QCOMPARE(first->value->accessToken, QStringLiteral("access-token-two"));
    QCOMPARE(second->value->accessToken, QStringLiteral("access-token-two"));
    const auto tokenCalls = fixture.server.requestsTo(QStringLiteral("/auth/v1/token"));
    QCOMPARE(tokenCalls.size(), 1);
    QCOMPARE(tokenCalls.first().query.toString(), QStringLiteral("grant_type=refresh_token"));
    // The token of the seeded session. The answer carries the same one again, so the later refresh
    // has something to send.
    QCOMPARE(tokenCalls.first().body, QByteArray(R"({"refresh_token":"refresh-token-one"})"));

    // A refused refresh token ends the session here.
    fixture.server.setPathResponse(
        QStringLiteral("/auth/v1/token"), json(400, R"({"error":"invalid_grant"})"));
    QVERIFY(fixture.run(client.refreshSession())->failed());
    QVERIFY(!client.currentSession());
    // The account state follows the client's session change with a delay, so it is waited for,
    // whereas the client itself has dropped the session as soon as the refresh has failed.
    QVERIFY(QTest::qWaitFor([&] { return !fixture.service->accountState().isLoggedIn; }, 5'000));
    // The stored copy has to go as well, or the next start would restore a session that the
    // backend has already refused.
    QVERIFY(!fixture.secrets->items.contains(QString::fromLatin1(kSessionKey)));
}

void TestAppBackendService::signInLinks()
{
    Fixture fixture;
    QVERIFY(fixture.create());
    // Takes the value out of the outcome unchecked, so it suits only links that end with true or
    // false; a rejected link is expected to give false and not an exception.
    const auto complete = [&](const char *link) {
        return *fixture.run(fixture.service->completeSignInLink(QUrl(QString::fromLatin1(link))))
                    ->value;
    };
    // Tokens in a link are never adopted, and a code without a sign-in of ours is ignored.
    QVERIFY(!complete("paxlume://auth-callback#access_token=evil&refresh_token=evil&type=signup"));
    QVERIFY(!complete("paxlume://auth-callback?access_token=evil&refresh_token=evil"));
    QVERIFY(!complete("paxlume://auth-callback?code=stolen"));
    QVERIFY(fixture.server.requests().isEmpty());
    QVERIFY(!fixture.service->client()->currentSession());

    // A code for the sign-in this client started completes the session, once.
    const QString challenge = *fixture.run(fixture.service->client()->createCodeChallenge())->value;
    // A SHA-256 hash has 32 bytes, which is 44 characters in Base64 with one "=" of padding, and
    // 43 without it.
    QCOMPARE(challenge.size(), 43);
    fixture.server.setPathResponse(QStringLiteral("/auth/v1/token"),
        json(200, sessionJson(fixture.nowMs() + 3'600'000, QStringLiteral("a@b.com"), true)));
    QVERIFY(complete("paxlume://auth-callback?code=good-code"));
    const auto exchange = fixture.server.requestsTo(QStringLiteral("/auth/v1/token"));
    QCOMPARE(exchange.size(), 1);
    QCOMPARE(exchange.first().query.toString(), QStringLiteral("grant_type=pkce"));
    const Json body = parseJsonText(exchange.first().body);
    QCOMPARE(body["auth_code"], Json("good-code"));
    const QByteArray verifier = QByteArray::fromStdString(body["code_verifier"].get<std::string>());
    // Repeats the PKCE calculation: hashing the verifier sent with the code has to give the
    // challenge handed out before. That proves the exchange used the verifier of this sign-in.
    QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                                     .toBase64(QByteArray::Base64UrlEncoding
                                         | QByteArray::OmitTrailingEquals)),
        challenge);
    QVERIFY(QTest::qWaitFor([&] { return fixture.service->accountState().isLoggedIn; }, 5'000));
    // The same link a second time is refused without another token request, since the verifier was
    // used up by the first exchange.
    QVERIFY(!complete("paxlume://auth-callback?code=good-code"));
    QCOMPARE(fixture.server.requestsTo(QStringLiteral("/auth/v1/token")).size(), 1);
}

void TestAppBackendService::signOut()
{
    Fixture fixture;
    fixture.seedSession(QStringLiteral("a@b.com"), true);
    QVERIFY(fixture.create());
    QVERIFY(fixture.service->accountState().isLoggedIn);

    // The backend fails: the state is signed out all the same and the failure reaches the caller.
    fixture.server.setPathResponse(QStringLiteral("/auth/v1/logout"), text(500, "down"));
    // The caller learns of the failed logout, but the local sign-out does not depend on it;
    // otherwise nobody could sign out while the backend is down.
    const auto outcome = fixture.run(fixture.service->signOut());
    QVERIFY(outcome->failed());
    const BackendAccountState state = fixture.service->accountState();
    // Compares with a fresh signed-out state, so a user id, address or fingerprint left over from
    // the session would show up here.
    QCOMPARE(state, BackendAccountState::signedOut(true));
    QVERIFY(!fixture.secrets->items.contains(QString::fromLatin1(kSessionKey)));
    const auto calls = fixture.server.requestsTo(QStringLiteral("/auth/v1/logout"));
    QCOMPARE(calls.size(), 1);
    // The logout request still needs the user's token, so it has to be taken from the session
    // before the session is cleared.
    QCOMPARE(calls.first().header("authorization"), QByteArray("Bearer ") + kAccessToken);

    // Disposed: nothing is published any more.
    QVERIFY(fixture.run(fixture.service->dispose())->succeeded());
}

QTEST_GUILESS_MAIN(TestAppBackendService)
#include "tst_app_backend_service.moc"
