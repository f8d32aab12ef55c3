/*
 * Tests how the diagnostics service spreads one call over a crash reporter, an analytics client
 * and a preferences store. In-memory fakes stand in for all three and record what reaches them,
 * and a Run wires them, with a hand-driven clock, into one service. A test starts the service's
 * coroutine, drives the event loop until it ends, then reads the recorded lists and counters.
 * Preferences can be shared between two Runs to imitate a restart. Many checks compare against a
 * count taken just before the step under test, because creating the service already produces
 * events, registrations and breadcrumbs.
 */
#include "core/async/later.h"
#include "core/async/scheduler.h"
#include "core/async/shared_future.h"
#include "core/build_settings.h"
#include "core/services/app_diagnostics_service.h"
#include "core/services/diagnostics/app_diagnostics.h"
#include "core/services/diagnostics/diagnostics_context.h"
#include "support/async_test_support.h"
#include "support/test_support.h"

#include <QRegularExpression>
#include <QTest>
#include <QTimeZone>
#include <QUrl>

#include <chrono>
#include <map>
#include <stdexcept>

using namespace paxlume;
using namespace std::chrono_literals;

namespace {

// Every fake answers on a later turn of the loop, as the real store and clients do.
QCoro::Task<void> laterTurn()
{
    // The future is taken and completed before it is awaited, so nothing outside has to complete
    // it and the wait cannot hang.
    Completer<void> done;
    auto future = done.future();
    done.complete();
    co_await future;
}

// Preferences kept in two maps, one for each value type, as the interface has separate calls for
// text and integers. Both maps are public, so a test can fill them before the service is created
// and read the stored result directly.
class MemoryPreferences final : public DiagnosticsPreferences {
public:
    std::optional<QString> getString(const QString &key) const override
    {
        return lookup(strings, key);
    }
    QCoro::Task<void> setString(QString key, QString value) override
    {
        return store(strings, std::move(key), std::move(value));
    }
    std::optional<qint64> getInt(const QString &key) const override { return lookup(ints, key); }
    QCoro::Task<void> setInt(QString key, qint64 value) override
    {
        return store(ints, std::move(key), value);
    }

    std::map<QString, QString> strings;
    std::map<QString, qint64> ints;
    // Keys in the order they were written, text and integer keys together and repeats included. It
    // shows whether a call wrote at all, which the maps cannot when the same value is stored
    // again.
    QStringList writes;

private:
    template <typename T>
    static std::optional<T> lookup(const std::map<QString, T> &values, const QString &key)
    {
        const auto it = values.find(key);
        // A missing key gives an empty optional, which differs from a stored empty text; the
        // install id tests rely on telling "never stored" from "stored blank".
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }

    // This is a plain function that returns a task, not a coroutine. The key and the value are
    // therefore stored during the call itself, and only the answer arrives later.
    template <typename T>
    QCoro::Task<void> store(std::map<QString, T> &values, QString key, T value)
    {
        writes.append(key);
        values[key] = std::move(value);
        return laterTurn();
    }
};

// Keeps each report as it was handed over. The capture calls record before their first co_await,
// so an entry is there as soon as the call has started, even while the reporter still looks busy
// to the service.
class RecordingCrashReporter final : public CrashReporter {
public:
    struct Message {
        QString text;
        CrashLevel level;
        CrashScope scope;
    };
    struct Exception {
        CrashException exception;
        CrashScope scope;
    };

    QCoro::Task<void> captureMessage(QString message, CrashLevel level, CrashScope scope) override
    {
        messages.append({message, level, scope});
        co_await laterTurn();
    }
    QCoro::Task<void> captureException(CrashException exception, CrashScope scope) override
    {
        exceptions.append({exception, scope});
        co_await laterTurn();
    }
    void addBreadcrumb(CrashBreadcrumb breadcrumb) override { breadcrumbs.append(breadcrumb); }
    // A later value for the same key replaces the earlier one, so the map shows the tags as they
    // stand now and not their history.
    void setTag(QString key, QString value) override { tags.insert(key, value); }
    // An empty optional means that no user is attached any more; it overwrites the user held
    // before.
    void setUser(std::optional<CrashUser> newUser) override
    {
        ++userChanges;
        user = newUser;
    }

    QList<Message> messages;
    QList<Exception> exceptions;
    QList<CrashBreadcrumb> breadcrumbs;
    QMap<QString, QString> tags;
    std::optional<CrashUser> user;
    int userChanges = 0;
};

class RecordingMixpanelClient;

// Keeps profile properties apart from event and super properties, so a test can tell an e-mail set
// on the profile from one sent with events.
class RecordingPeople final : public MixpanelPeople {
public:
    QCoro::Task<void> set(QString property, Json value) override
    {
        sets.append({property, value});
        co_await laterTurn();
    }
    QList<std::pair<QString, Json>> sets;
};

// Splits what it receives by kind of call: events, super properties, register-once properties,
// identities, and plain counters for flushes and resets. A reset only counts and clears none of
// the lists, so tests can still read what was registered before it.
class RecordingMixpanelClient final : public MixpanelClient {
public:
    struct Tracked {
        QString name;
        Json properties;
    };

    QCoro::Task<void> track(QString eventName, Json properties) override
    {
        tracked.append({eventName, properties});
        co_await laterTurn();
    }
    QCoro::Task<void> flush() override
    {
        ++flushes;
        co_await laterTurn();
    }
    QCoro::Task<void> registerSuperProperties(Json properties) override
    {
        registered.append(properties);
        co_await laterTurn();
    }
    QCoro::Task<void> registerSuperPropertiesOnce(Json properties) override
    {
        registeredOnce.append(properties);
        co_await laterTurn();
    }
    QCoro::Task<void> identify(QString distinctId) override
    {
        identified.append(distinctId);
        co_await laterTurn();
    }
    QCoro::Task<void> reset() override
    {
        ++resets;
        co_await laterTurn();
    }
    // Hands out a reference to a member, so the profile recorder lives exactly as long as this
    // client.
    MixpanelPeople &getPeople() override { return people; }

    QList<Tracked> tracked;
    QList<Json> registered;
    QList<Json> registeredOnce;
    QStringList identified;
    int flushes = 0;
    int resets = 0;
    RecordingPeople people;

    // Tests look events up by name because the service also sends events of its own, such as the
    // one for a new install id, and positions in the full list would shift with them. The order of
    // sending is kept.
    QList<Tracked> trackedNamed(const QString &name) const
    {
        QList<Tracked> found;
        for (const auto &event : tracked) {
            if (event.name == name)
                found.append(event);
        }
        return found;
    }
};

// Makes JSON comparable as text. A JSON string comes back without its quotes, so "peer-1" gives
// peer-1, while anything else becomes compact JSON, such as {"value":"peer-1"}. The number 1 and
// the string "1" therefore look alike here, and checks that care about the type read the value
// with get instead.
QString str(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>())
                             : QString::fromUtf8(jsonToCompactText(value));
}

// Accepts only lower-case version 4 ids: the third group must begin with 4 and the fourth with 8,
// 9, a or b. The anchors reject surrounding spaces or other text.
bool isUuid(const QString &text)
{
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return uuid.match(text).hasMatch();
}

// Runs the task to its end on the loop; none when it failed or did not finish.
template <typename T>
std::optional<T> settleValue(QCoro::Task<T> task)
{
    // The outcome object is observed and not awaited, because a test function is no coroutine and
    // has to turn the loop itself.
    auto outcome = test::observe(std::move(task));
    if (!test::waitDone(outcome) || !outcome->succeeded())
        return std::nullopt;
    return outcome->value;
}

// The counterpart for tasks without a value. It returns false both for a failure and for a task
// that did not end in time, so wrapping it in QVERIFY checks completion and success at once.
bool settle(QCoro::Task<void> task)
{
    auto outcome = test::observe(std::move(task));
    return test::waitDone(outcome) && outcome->succeeded();
}

// Any text that is not blank will do here; it is the default so that analytics is on unless a test
// passes a blank token.
const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef");

// One run of the application: its preferences survive into the next run, the rest does not.
struct Run {
    // Creates the service completely before returning. If creation fails or does not finish,
    // service stays null and nothing is thrown, which is why tests check run.service before using
    // it. Without shared preferences the run starts from an empty store, as on a first start.
    explicit Run(std::shared_ptr<MemoryPreferences> sharedPreferences = {}, QString token = kToken,
        std::function<QString()> readVersion = {})
        : preferences(sharedPreferences ? std::move(sharedPreferences)
                                        : std::make_shared<MemoryPreferences>())
        , crash(std::make_shared<RecordingCrashReporter>())
    {
        AppDiagnosticsService::Dependencies dependencies;
        dependencies.preferences = preferences;
        dependencies.crashReporter = crash;
        dependencies.scheduler = &scheduler;
        dependencies.analyticsToken = std::move(token);
        // The factory keeps a raw pointer to the client and gives ownership away. It captures
        // this, so a Run must stay where it was built while the factory can still be called. If
        // the service never asks for a client, analytics stays null.
        dependencies.createAnalyticsClient = [this](const QString &) {
            auto client = std::make_unique<RecordingMixpanelClient>();
            analytics = client.get();
            return client;
        };
        // An empty function would count as "no reader given", so the default version 2.3.4 is
        // used; tests of the version pass their own reader.
        dependencies.readAppVersion
            = readVersion ? std::move(readVersion) : [] { return QStringLiteral("2.3.4"); };
        if (auto created = settleValue(AppDiagnosticsService::create(std::move(dependencies))))
            service = *created;
    }

    // Declared before the service because members are destroyed in reverse order: the service
    // holds a pointer to this scheduler and must go first.
    ManualScheduler scheduler;
    std::shared_ptr<MemoryPreferences> preferences;
    std::shared_ptr<RecordingCrashReporter> crash;
    RecordingMixpanelClient *analytics = nullptr; // owned by the service
    std::shared_ptr<AppDiagnosticsService> service;
};

// Builds the context maps passed to the recorder. The result is a QVariantMap, so entries come out
// sorted by key whatever order they were written in, and a repeated key keeps its last value.
QVariantMap context(std::initializer_list<std::pair<const char *, QVariant>> entries)
{
    QVariantMap map;
    for (const auto &[key, value] : entries)
        map.insert(QString::fromLatin1(key), value);
    return map;
}

// A type for which the sanitiser is expected to have no conversion. It exercises the fallback for
// unknown objects.
struct Tagged {
    int value = 0;
};

} // namespace

Q_DECLARE_METATYPE(Json)

class TestAppDiagnosticsService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Work a test left in flight (analytics calls nobody awaits) ends with the test.
    void cleanup() { runPostedWork(); }

    void installIdAcrossRuns_data();
    void installIdAcrossRuns();
    void installIdSurvivesInThePreferencesFile();
    void appVersion_data();
    void appVersion();
    void blankTokenLeavesAnalyticsOff();
    void buildSettingsLeaveAnalyticsOffByDefault();
    void baseSuperPropertiesAreRegistered();
    void levels_data();
    void levels();
    void recordErrorSendsTheExceptionAndMarksItHandled();
    void analyticsEventCarriesTheCommonProperties();
    void sanitising_data();
    void sanitising();
    void contextOverridesCommonPropertiesAndMessageIsCut();
    void secretLookingTextIsCutAndNeverSentWhole();
    void clipboardFailureContext_data();
    void clipboardFailureContext();
    void clipboardSummaryCountsAndResets();
    void summaryAtDisposalOnlyWhenSomethingWasCounted_data();
    void summaryAtDisposalOnlyWhenSomethingWasCounted();
    void deviceIdentity();
    void backendIdentity_data();
    void backendIdentity();
    void disposeRunsOnce();
    void nothingIsRecordedAfterDisposal();
    void holderRecordsThroughTheCurrentService();
};

// Four states of the stored id: absent, present, padded with spaces, and blank. The empty
// expectedId in the rows with a new id is not compared, since a generated id cannot be known
// beforehand.
void TestAppDiagnosticsService::installIdAcrossRuns_data()
{
    QTest::addColumn<std::optional<QString>>("storedId");
    QTest::addColumn<bool>("expectNewId");
    QTest::addColumn<QString>("expectedId");

    QTest::newRow("first run") << std::optional<QString>() << true << QString();
    QTest::newRow("stored id") << std::optional(QStringLiteral("install-7")) << false
                               << QStringLiteral("install-7");
    QTest::newRow("stored id with spaces")
        << std::optional(QStringLiteral("  install-7 ")) << false << QStringLiteral("install-7");
    QTest::newRow("stored blank") << std::optional(QStringLiteral("   ")) << true << QString();
}

void TestAppDiagnosticsService::installIdAcrossRuns()
{
    QFETCH(std::optional<QString>, storedId);
    QFETCH(bool, expectNewId);
    QFETCH(QString, expectedId);

    auto preferences = std::make_shared<MemoryPreferences>();
    if (storedId) {
        preferences->strings[QStringLiteral("analytics_install_id")] = *storedId;
        // Stored next to the id in each row that has one, the blank one too. For that row the id
        // must be replaced while this time must survive.
        preferences->ints[QStringLiteral("analytics_first_seen_at_ms")] = 1'600'000'000'000;
    }

    Run first(preferences);
    QVERIFY(first.service);
    const QString installId = first.service->installId();
    if (expectNewId)
        QVERIFY(isUuid(installId));
    else
        QCOMPARE(installId, expectedId);
    // The first-seen time is kept on its own, also when the id was blank.
    QCOMPARE(first.service->firstSeenAtMs(),
        storedId ? 1'600'000'000'000 : first.scheduler.clock().nowMs());
    // Written back in every case, trimmed.
    QCOMPARE(preferences->strings.at(QStringLiteral("analytics_install_id")), installId);
    QCOMPARE(preferences->ints.at(QStringLiteral("analytics_first_seen_at_ms")),
        first.service->firstSeenAtMs());
    // The creation event goes out exactly when an id was generated, so a padded id that only
    // needed trimming does not count as a new install.
    QCOMPARE(first.analytics->trackedNamed(QStringLiteral("app_install_created")).size(),
        expectNewId ? 1 : 0);
    if (expectNewId) {
        QCOMPARE(first.crash->breadcrumbs.size(), 1);
        QCOMPARE(first.crash->breadcrumbs.first().category,
            QStringLiteral("diagnostics.app_install_created"));
        QCOMPARE(first.crash->breadcrumbs.first().message,
            QStringLiteral("Created an install id for this app install."));
    }

    // The next run keeps the id and the first-seen time, and creates nothing.
    Run second(preferences);
    QVERIFY(second.service);
    QCOMPARE(second.service->installId(), installId);
    QCOMPARE(second.service->firstSeenAtMs(), first.service->firstSeenAtMs());
    // The session id belongs to one service object, unlike the install id, so two runs must never
    // share it.
    QVERIFY(second.service->sessionId() != first.service->sessionId());
    QVERIFY(isUuid(second.service->sessionId()));
    QCOMPARE(second.analytics->trackedNamed(QStringLiteral("app_install_created")).size(), 0);
}

// Repeats the idea of two runs with the real store and a file on disk, which also covers the
// adapter between the store and the diagnostics interface. The second store is loaded from the
// file and not shared with the first, so only what was really written can be found again.
void TestAppDiagnosticsService::installIdSurvivesInThePreferencesFile()
{
    test::IsolatedEnvironment environment;
    const QString file = environment.path(QStringLiteral("preferences.json"));
    const auto createOver = [](std::shared_ptr<PreferencesStore> store,
                                ManualScheduler &scheduler) {
        AppDiagnosticsService::Dependencies dependencies;
        dependencies.preferences = std::make_shared<StoredDiagnosticsPreferences>(std::move(store));
        dependencies.crashReporter = std::make_shared<RecordingCrashReporter>();
        dependencies.scheduler = &scheduler;
        return settleValue(AppDiagnosticsService::create(std::move(dependencies)));
    };

    ManualScheduler firstScheduler;
    auto firstStore = std::make_shared<PreferencesStore>(PreferencesStore::loadFile(file));
    // An entry that has nothing to do with diagnostics, put in before the service writes. The last
    // check makes sure that writing the ids leaves it in the file.
    firstStore->setText(QStringLiteral("onboarded_note"), QStringLiteral("kept"));
    const auto first = createOver(firstStore, firstScheduler);
    QVERIFY(first);
    QVERIFY(settle((*first)->attachDeviceIdentity(QStringLiteral("device-1"))));

    ManualScheduler secondScheduler;
    // Moves the second run one day on: 24 * 60 * 60 * 1000 = 86'400'000 ms. Without it, a service
    // that wrongly took the current time again could still give the expected first-seen value.
    secondScheduler.manualClock().advanceMs(86'400'000);
    const auto second = createOver(
        std::make_shared<PreferencesStore>(PreferencesStore::loadFile(file)), secondScheduler);
    QVERIFY(second);
    QCOMPARE((*second)->installId(), (*first)->installId());
    // Nobody advances the first clock, so it still shows the time at which the first service was
    // created.
    QCOMPARE((*second)->firstSeenAtMs(), firstScheduler.clock().nowMs());
    QCOMPARE((*second)->deviceId(), std::optional(QStringLiteral("device-1")));
    QCOMPARE(PreferencesStore::loadFile(file).readText(QStringLiteral("onboarded_note")),
        std::optional(QStringLiteral("kept")));
}

// An empty version and a reader that throws must end in the same placeholder, because a missing
// version is no reason to refuse diagnostics.
void TestAppDiagnosticsService::appVersion_data()
{
    QTest::addColumn<int>("source"); // 0 a version, 1 empty, 2 a failure
    QTest::addColumn<QString>("expected");
    QTest::newRow("package version") << 0 << QStringLiteral("1.4.0");
    QTest::newRow("empty") << 1 << QStringLiteral("unknown");
    QTest::newRow("unreadable") << 2 << QStringLiteral("unknown");
}

void TestAppDiagnosticsService::appVersion()
{
    QFETCH(int, source);
    QFETCH(QString, expected);
    // The reader runs while the service is being created. The service must therefore catch the
    // exception itself; otherwise creation would fail and run.service would be null.
    Run run({}, kToken, [source]() -> QString {
        if (source == 2)
            throw std::runtime_error("No package information.");
        // The spaces around the version check that it is trimmed: " 1.4.0 " has to be reported as
        // 1.4.0.
        return source == 0 ? QStringLiteral(" 1.4.0 ") : QString();
    });
    QVERIFY(run.service);
    QCOMPARE(run.service->appVersion(), expected);
}

// A token of spaces only counts as no token. The factory is then not called at all, which the null
// analytics pointer shows.
void TestAppDiagnosticsService::blankTokenLeavesAnalyticsOff()
{
    Run run({}, QStringLiteral("   "));
    QVERIFY(run.service);
    QVERIFY(!run.service->hasAnalytics());
    QVERIFY(run.analytics == nullptr);

    // An error-level event is used because it would both track and flush if there were a client.
    // It and flushPending must complete normally without one.
    QVERIFY(settle(run.service->recordEvent(QStringLiteral("maintenance_cycle_failed"),
        QStringLiteral("Maintenance cycle failed."), {.level = QStringLiteral("error")})));
    QVERIFY(settle(run.service->flushPending()));
    // Crash reporting still works.
    QCOMPARE(run.crash->messages.size(), 1);
}

// Uses the production dependencies instead of the fakes' wiring, so the token comes from the build
// settings. In a build with a token the expectation does not apply, and the test is skipped and
// not failed.
void TestAppDiagnosticsService::buildSettingsLeaveAnalyticsOffByDefault()
{
    if (!build_settings::mixpanelToken().isEmpty())
        QSKIP("This build was configured with an analytics token.");
    ManualScheduler scheduler;
    auto crash = std::make_shared<RecordingCrashReporter>();
    auto created
        = settleValue(AppDiagnosticsService::create(AppDiagnosticsService::productionDependencies(
            std::make_shared<MemoryPreferences>(), crash, scheduler)));
    QVERIFY(created);
    QVERIFY(!(*created)->hasAnalytics());
}

void TestAppDiagnosticsService::baseSuperPropertiesAreRegistered()
{
    auto preferences = std::make_shared<MemoryPreferences>();
    preferences->strings[QStringLiteral("analytics_install_id")] = QStringLiteral("install-1");
    preferences->ints[QStringLiteral("analytics_first_seen_at_ms")] = 1234;
    // A device id left by an earlier run, with spaces around it. It must be trimmed and be part of
    // the very first registration, before anyone attaches a device in this run.
    preferences->strings[QStringLiteral("analytics_last_device_id")] = QStringLiteral(" device-9 ");
    Run run(preferences);
    QVERIFY(run.service);
    QCOMPARE(run.service->deviceId(), std::optional(QStringLiteral("device-9")));

    // The install id and the first-seen time describe the install and not the session, so they go
    // through the register-once call, separate from the values that change between runs.
    QCOMPARE(run.analytics->registeredOnce.size(), 1);
    QVERIFY(run.analytics->registeredOnce.first()
        == Json({{"install_id", "install-1"}, {"first_seen_at_ms", 1234}}));
    QCOMPARE(run.analytics->registered.size(), 1);
    const Json expected {{"environment", "production"}, {"build_mode", "release"},
        {"app_version", "2.3.4"}, {"platform", "linux"},
        {"session_id", run.service->sessionId().toStdString()}, {"device_id", "device-9"}};
    // Compared as text, so the order of the keys counts as well as their values; device_id comes
    // last.
    QCOMPARE(str(run.analytics->registered.first()), str(expected));
}

// Levels are matched without regard to case. Warning, error and fatal go to the crash reporter as
// messages, while lower ones only leave a breadcrumb. "notice" has no crash level of its own and
// is reported as info.
void TestAppDiagnosticsService::levels_data()
{
    QTest::addColumn<QString>("level");
    QTest::addColumn<bool>("crashMessage");
    QTest::addColumn<CrashLevel>("crashLevel");

    QTest::newRow("info") << QStringLiteral("info") << false << CrashLevel::info;
    QTest::newRow("debug") << QStringLiteral("debug") << false << CrashLevel::debug;
    QTest::newRow("notice") << QStringLiteral("notice") << false << CrashLevel::info;
    QTest::newRow("WARNING") << QStringLiteral("WARNING") << true << CrashLevel::warning;
    QTest::newRow("error") << QStringLiteral("error") << true << CrashLevel::error;
    QTest::newRow("Fatal") << QStringLiteral("Fatal") << true << CrashLevel::fatal;
}

void TestAppDiagnosticsService::levels()
{
    QFETCH(QString, level);
    QFETCH(bool, crashMessage);
    QFETCH(CrashLevel, crashLevel);

    Run run;
    QVERIFY(run.service);
    const int flushesBefore = run.analytics->flushes;
    // A new Run starts with empty preferences, so creating the install id has already left a
    // breadcrumb; only the difference from here on is checked.
    const int breadcrumbsBefore = run.crash->breadcrumbs.size();
    // One plain value and one map, because the two take different shapes in a crash report.
    const QVariantMap eventContext = context({{"peer_device_id", QStringLiteral("peer-1")},
        {"candidate", QVariantMap {{"host", "10.0.0.2"}}}});
    QVERIFY(settle(run.service->recordEvent(QStringLiteral("discovery_peer_verification_failed"),
        QStringLiteral("Discovered peer identity probe failed."),
        {.level = level, .context = eventContext})));

    if (crashMessage) {
        QCOMPARE(run.crash->messages.size(), 1);
        const auto &message = run.crash->messages.first();
        QCOMPARE(message.text, QStringLiteral("Discovered peer identity probe failed."));
        QCOMPARE(message.level, crashLevel);
        QCOMPARE(message.scope.tags.value(QStringLiteral("kind")),
            QStringLiteral("discovery_peer_verification_failed"));
        // Crash contexts must be objects, so a plain value is wrapped: "peer-1" becomes
        // {"value":"peer-1"}. The map below is already an object and is passed on unwrapped.
        QCOMPARE(str(message.scope.contexts.at("peer_device_id")), R"({"value":"peer-1"})");
        QCOMPARE(str(message.scope.contexts.at("candidate")), R"({"host":"10.0.0.2"})");
        // A level that makes a message leaves no breadcrumb as well, so the same event is not
        // reported twice. It also adds one flush, which the lower levels in the other branch do
        // not.
        QCOMPARE(run.crash->breadcrumbs.size(), breadcrumbsBefore);
        QCOMPARE(run.analytics->flushes, flushesBefore + 1);
    } else {
        QCOMPARE(run.crash->messages.size(), 0);
        QCOMPARE(run.crash->breadcrumbs.size(), breadcrumbsBefore + 1);
        const auto &breadcrumb = run.crash->breadcrumbs.last();
        QCOMPARE(
            breadcrumb.category, QStringLiteral("diagnostics.discovery_peer_verification_failed"));
        QCOMPARE(breadcrumb.message, QStringLiteral("Discovered peer identity probe failed."));
        QCOMPARE(breadcrumb.level, crashLevel);
        // Breadcrumb data keeps the context as one object, so the plain value is not wrapped here.
        // "candidate" stands before "peer_device_id" because the context map is sorted by key.
        QCOMPARE(
            str(breadcrumb.data), R"({"candidate":{"host":"10.0.0.2"},"peer_device_id":"peer-1"})");
        // The time must come from the injected scheduler and not from the system clock, and it
        // must be in UTC.
        QCOMPARE(breadcrumb.timestamp.toMSecsSinceEpoch(), run.scheduler.clock().nowMs());
        QCOMPARE(breadcrumb.timestamp.timeSpec(), Qt::UTC);
        QCOMPARE(run.analytics->flushes, flushesBefore);
    }
    const auto tracked
        = run.analytics->trackedNamed(QStringLiteral("discovery_peer_verification_failed"));
    QCOMPARE(tracked.size(), 1);
    // Analytics gets the level exactly as the caller wrote it: "WARNING" stays in capitals,
    // although the crash level was matched without regard to case.
    QCOMPARE(str(tracked.first().properties.at("level")), level);
}

void TestAppDiagnosticsService::recordErrorSendsTheExceptionAndMarksItHandled()
{
    Run run;
    QVERIFY(run.service);
    const int flushesBefore = run.analytics->flushes;

    // Kept as an exception_ptr, since recordError is called after the catch block has ended and
    // the exception must outlive it.
    std::exception_ptr failure;
    try {
        // Thrown through the helper so that a stack trace travels with the exception; the check
        // for a trace that is not empty depends on this. Catching it by its base type does not
        // lose the real type, as current_exception refers to the thrown object and the report
        // still names JsonTypeError.
        throwWithStackTrace(JsonTypeError("Expected text for \"platform\""));
    } catch (const JsonFormatError &) {
        failure = std::current_exception();
    }
    QVERIFY(settle(run.service->recordError(failure, QStringLiteral("tray_initialization_failed"),
        QStringLiteral("Tray service failed to initialize."),
        {.context = context({{"platform", "linux"}})})));

    QCOMPARE(run.crash->exceptions.size(), 1);
    const auto &report = run.crash->exceptions.first();
    QCOMPARE(report.exception.typeName, QStringLiteral("paxlume::JsonTypeError"));
    QCOMPARE(report.exception.message, QStringLiteral("Expected text for \"platform\""));
    QVERIFY(!report.exception.stackTrace.isEmpty());
    // No level was given in the options, so this is the default for errors; recordEvent falls back
    // to info instead.
    QCOMPARE(report.scope.level, std::optional(CrashLevel::error));
    QCOMPARE(report.scope.tags.value(QStringLiteral("kind")),
        QStringLiteral("tray_initialization_failed"));
    QCOMPARE(report.scope.tags.value(QStringLiteral("handled")), QStringLiteral("true"));
    QCOMPARE(report.scope.tags.value(QStringLiteral("is_fatal")), QStringLiteral("false"));
    QCOMPARE(str(report.scope.contexts.at("platform")), R"({"value":"linux"})");
    // The handled mark is a tag in the crash report and a property in analytics. It must not
    // appear a second time among the contexts, which hold what the caller passed.
    QVERIFY(!report.scope.contexts.contains("handled"));
    QCOMPARE(run.crash->messages.size(), 0);

    const auto tracked = run.analytics->trackedNamed(QStringLiteral("tray_initialization_failed"));
    QCOMPARE(tracked.size(), 1);
    const Json &properties = tracked.first().properties;
    QCOMPARE(properties.at("handled").get<bool>(), true);
    QCOMPARE(properties.at("is_fatal").get<bool>(), false);
    QCOMPARE(str(properties.at("error_type")), "paxlume::JsonTypeError");
    QCOMPARE(str(properties.at("level")), "error");
    QCOMPARE(str(properties.at("message")), "Tray service failed to initialize.");
    // Unlike an event recorded at error level, recordError does not flush analytics.
    QCOMPARE(run.analytics->flushes, flushesBefore);

    // A stack trace given by the caller wins, and the level follows the caller.
    const StackTrace given = StackTrace::capture();
    QVERIFY(settle(run.service->recordError(std::make_exception_ptr(std::runtime_error("x")),
        QStringLiteral("runtime_initialization_failed"),
        QStringLiteral("Sync runtime initialization failed."),
        {.level = QStringLiteral("warning"), .stackTrace = given})));
    QCOMPARE(run.crash->exceptions.size(), 2);
    QCOMPARE(run.crash->exceptions.last().exception.typeName, QStringLiteral("std::runtime_error"));
    // Only the number of frames is compared. The exception made here was never thrown through the
    // helper, so the frames have to be those the caller passed.
    QCOMPARE(run.crash->exceptions.last().exception.stackTrace.size(), given.size());
    QCOMPARE(run.crash->exceptions.last().scope.level, std::optional(CrashLevel::warning));
}

void TestAppDiagnosticsService::analyticsEventCarriesTheCommonProperties()
{
    Run run;
    QVERIFY(run.service);
    // Both identities are attached first, because device_id and user_id are among the expected
    // keys.
    QVERIFY(settle(run.service->attachDeviceIdentity(QStringLiteral("device-1"))));
    QVERIFY(settle(run.service->attachBackendIdentity(
        QStringLiteral("ada@example.com"), QStringLiteral("user-1"))));
    QVERIFY(settle(run.service->recordEvent(
        QStringLiteral("onboarding_completed"), QStringLiteral("Onboarding completed."))));

    const auto tracked = run.analytics->trackedNamed(QStringLiteral("onboarding_completed"));
    QCOMPARE(tracked.size(), 1);
    const Json &properties = tracked.first().properties;
    QStringList keys;
    for (const auto &[key, value] : properties.items())
        keys.append(QString::fromStdString(key));
    // The keys are compared as a list, so their order is fixed too: the event's own fields, then
    // the properties of the run, then the identities. The list also shows that the e-mail address
    // given above is not sent with the event.
    QCOMPARE(keys,
        QStringList({"event_id", "message", "level", "environment", "build_mode", "app_version",
            "platform", "session_id", "install_id", "device_id", "user_id"}));
    QVERIFY(isUuid(str(properties.at("event_id"))));
    QCOMPARE(str(properties.at("message")), "Onboarding completed.");
    QCOMPARE(str(properties.at("level")), "info");
    QCOMPARE(str(properties.at("environment")), "production");
    QCOMPARE(str(properties.at("build_mode")), "release");
    QCOMPARE(str(properties.at("app_version")), "2.3.4");
    QCOMPARE(str(properties.at("platform")), "linux");
    QCOMPARE(str(properties.at("session_id")), run.service->sessionId());
    QCOMPARE(str(properties.at("install_id")), run.service->installId());
    QCOMPARE(str(properties.at("device_id")), "device-1");
    QCOMPARE(str(properties.at("user_id")), "user-1");
}

// Each row pairs one kind of value with the JSON it must become. Values without a JSON type of
// their own, such as durations, dates and addresses, turn into numbers or text.
void TestAppDiagnosticsService::sanitising_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("expected"); // compact JSON

    // 600 characters lie above the limit of 500 for bytes. The same length is used for text, to
    // show that this limit does not apply to it.
    const QString text600(600, QLatin1Char('t'));
    const QByteArray bytes600(600, 'b');

    QTest::newRow("absent") << QVariant() << QStringLiteral("null");
    QTest::newRow("flag") << QVariant(true) << QStringLiteral("true");
    QTest::newRow("integer") << QVariant(qint64(49876)) << QStringLiteral("49876");
    QTest::newRow("unsigned") << QVariant(quint16(8)) << QStringLiteral("8");
    QTest::newRow("double") << QVariant(1.5) << QStringLiteral("1.5");
    QTest::newRow("text of 600 characters stays whole")
        << QVariant(text600) << QStringLiteral("\"%1\"").arg(text600);
    QTest::newRow("date and time")
        << QVariant(QDateTime(QDate(2024, 3, 1), QTime(12, 30, 5, 250), QTimeZone::utc()))
        << QStringLiteral("\"2024-03-01T12:30:05.250Z\"");
    // Durations become whole milliseconds, rounded towards zero: 1900 us is 1.9 ms and gives 1.
    // The negative row below gives -1 and not -2, which rounding down would produce.
    QTest::newRow("duration of 1.9 ms") << QVariant::fromValue(1900us) << QStringLiteral("1");
    QTest::newRow("duration in seconds")
        << QVariant::fromValue(std::chrono::seconds(3)) << QStringLiteral("3000");
    QTest::newRow("negative duration") << QVariant::fromValue(-1900us) << QStringLiteral("-1");
    // Elements are converted one by one by the same rules, so the duration inside the list becomes
    // the number 2.
    QTest::newRow("list") << QVariant(
        QVariantList {1, QStringLiteral("a"), QVariant::fromValue(2ms)})
                          << QStringLiteral("[1,\"a\",2]");
    QTest::newRow("text list") << QVariant(QStringList {"10.0.0.2", "fe80::1"})
                               << QStringLiteral("[\"10.0.0.2\",\"fe80::1\"]");
    // JSON keys must be text, so the numbers 1 and 20 become "1" and "20".
    QTest::newRow("map keyed by numbers")
        << QVariant::fromValue(QMap<int, QString> {{1, "a"}, {20, "b"}})
        << QStringLiteral("{\"1\":\"a\",\"20\":\"b\"}");
    // The conversion goes down through nested maps: five seconds, two levels deep, still become
    // 5000.
    QTest::newRow("nested map") << QVariant(
        QVariantMap {{"inner", QVariantMap {{"when", QVariant::fromValue(5s)}}}})
                                << QStringLiteral("{\"inner\":{\"when\":5000}}");
    // Raw bytes are sent as text and only their first 500 are kept; nothing marks the cut.
    QTest::newRow("bytes of 600 are cut to 500")
        << QVariant(bytes600) << QStringLiteral("\"%1\"").arg(QString(500, QLatin1Char('b')));
    QTest::newRow("url as text") << QVariant(QUrl(QStringLiteral("http://10.0.0.2:49876/health")))
                                 << QStringLiteral("\"http://10.0.0.2:49876/health\"");
    // An unknown object is represented by the name of its type. Its content, here the value 3,
    // does not appear.
    QTest::newRow("other object") << QVariant::fromValue(Tagged {3})
                                  << QStringLiteral("\"%1\"").arg(
                                         QString::fromLatin1(QMetaType::fromType<Tagged>().name()));
}

// Calls the sanitiser directly and needs no Run, as the result depends only on the value passed
// in.
void TestAppDiagnosticsService::sanitising()
{
    QFETCH(QVariant, value);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromUtf8(jsonToCompactText(sanitizeDiagnosticsValue(value))), expected);
}

void TestAppDiagnosticsService::contextOverridesCommonPropertiesAndMessageIsCut()
{
    Run run;
    QVERIFY(run.service);
    // 520 characters, 20 more than analytics keeps of a message.
    const QString longMessage = QString(520, QLatin1Char('m'));
    QVERIFY(settle(run.service->recordEvent(QStringLiteral("tray_initialization_failed"),
        longMessage, {.context = context({{"platform", "linux-x11"}})})));
    const auto tracked = run.analytics->trackedNamed(QStringLiteral("tray_initialization_failed"));
    QCOMPARE(tracked.size(), 1);
    // The service would send "linux" on its own. A context entry with the same key replaces it for
    // this event, so callers should choose such a key only when they mean to override.
    QCOMPARE(str(tracked.first().properties.at("platform")), "linux-x11");
    QCOMPARE(str(tracked.first().properties.at("message")), QString(500, QLatin1Char('m')));
    // The crash report keeps the whole message.
    QCOMPARE(run.crash->breadcrumbs.last().message, longMessage);
}

void TestAppDiagnosticsService::secretLookingTextIsCutAndNeverSentWhole()
{
    Run run;
    QVERIFY(run.service);
    // What a careless caller might pass: a token-like blob, and a transport error quoting one.
    const QByteArray secret = QByteArray("sk_live_").append(QByteArray(2000, 'Q'));
    // 7 + 1000 = 1007 characters, far beyond the 240 kept of a transport error. The blob above has
    // 8 + 2000 = 2008 bytes against a limit of 500. Different filler letters keep the two apart in
    // the collected text.
    const QString transportSecret = QStringLiteral("Bearer ") + QString(1000, QLatin1Char('Z'));

    QVERIFY(settle(run.service->recordEvent(QStringLiteral("control_channel_refresh_failed"),
        QStringLiteral("Control channel refresh failed."),
        {.level = QStringLiteral("error"), .context = context({{"response", secret}})})));
    // No direction is given; the level is not the caller's choice here, and the failure is
    // reported as a warning.
    QVERIFY(settle(run.service->recordClipboardSyncFailed({.attemptCount = 2,
        .peerDeviceId = QStringLiteral("peer-1"),
        .failureReason = QStringLiteral("transport"),
        .transportError = transportSecret})));

    // Joins message texts, contexts, tags and event properties into one text, so that a value is
    // found whichever of these fields it ended up in.
    QString everythingSent;
    for (const auto &message : run.crash->messages) {
        everythingSent += message.text + str(message.scope.contexts);
        for (auto it = message.scope.tags.cbegin(); it != message.scope.tags.cend(); ++it)
            everythingSent += it.value();
    }
    for (const auto &event : run.analytics->tracked)
        everythingSent += str(event.properties);

    QVERIFY(!everythingSent.contains(QString::fromLatin1(secret)));
    // The pair of checks pins the length exactly: the first 500 characters are present and the
    // first 501 are not. A test for absence alone would also pass if the field had been dropped.
    // The transport error is pinned at 240 and 241 in the same way.
    QVERIFY(everythingSent.contains(QString::fromLatin1(secret.left(500))));
    QVERIFY(!everythingSent.contains(QString::fromLatin1(secret.left(501))));
    QVERIFY(!everythingSent.contains(transportSecret));
    QVERIFY(everythingSent.contains(transportSecret.left(240)));
    QVERIFY(!everythingSent.contains(transportSecret.left(241)));
}

// Shows the three outcomes for the transport error: left out when empty, unchanged when short, and
// cut from 300 to 240 characters when long. An empty optional in "sent" means that the property
// must be missing, not that it is empty.
void TestAppDiagnosticsService::clipboardFailureContext_data()
{
    QTest::addColumn<QString>("transportError");
    QTest::addColumn<std::optional<QString>>("sent");

    QTest::newRow("empty transport error is left out") << QString() << std::optional<QString>();
    QTest::newRow("short") << QStringLiteral("Connection refused")
                           << std::optional(QStringLiteral("Connection refused"));
    QTest::newRow("cut to 240") << QString(300, QLatin1Char('e'))
                                << std::optional(QString(240, QLatin1Char('e')));
}

void TestAppDiagnosticsService::clipboardFailureContext()
{
    QFETCH(QString, transportError);
    QFETCH(std::optional<QString>, sent);

    Run run;
    QVERIFY(run.service);
    const int flushesBefore = run.analytics->flushes;
    QVERIFY(settle(run.service->recordClipboardSyncFailed({.attemptCount = 3,
        .isManual = true,
        .nextAttemptDelayMs = 8000,
        .peerDeviceId = QStringLiteral("peer-2"),
        .failureReason = QStringLiteral("timeout"),
        .transportError = transportError})));
    QCOMPARE(run.crash->messages.size(), 1);
    QCOMPARE(run.crash->messages.first().text, QStringLiteral("Clipboard sync failed."));
    QCOMPARE(run.crash->messages.first().level, CrashLevel::warning);

    const auto tracked = run.analytics->trackedNamed(QStringLiteral("clipboard_sync_failed"));
    QCOMPARE(tracked.size(), 1);
    const Json &properties = tracked.first().properties;
    QCOMPARE(str(properties.at("failure_reason")), "timeout");
    // The direction was not set in the call, so this is the default for failures.
    QCOMPARE(str(properties.at("direction")), "outgoing");
    QCOMPARE(properties.at("is_manual").get<bool>(), true);
    QCOMPARE(str(properties.at("peer_device_id")), "peer-2");
    QCOMPARE(properties.at("attempt_count").get<qint64>(), 3);
    QCOMPARE(properties.at("next_attempt_delay_ms").get<qint64>(), 8000);
    QCOMPARE(str(properties.at("level")), "warning");
    // Checked before the value is read, because at() throws for a missing key.
    QCOMPARE(properties.contains("transport_error"), sent.has_value());
    if (sent)
        QCOMPARE(str(properties.at("transport_error")), *sent);
    // The warning's own flush, then the one after the failure.
    QCOMPARE(run.analytics->flushes, flushesBefore + 2);
}

// Follows the summary over several periods of 1'200'000 ms, which is 20 minutes. Outcomes only
// raise counters, and a timer on the manual scheduler turns them into one event, so the test
// advances the clock instead of waiting.
void TestAppDiagnosticsService::clipboardSummaryCountsAndResets()
{
    Run run;
    QVERIFY(run.service);
    const qint64 startMs = run.scheduler.clock().nowMs();

    QVERIFY(settle(run.service->recordClipboardSyncSuccess(
        {.direction = QStringLiteral("outgoing"), .isManual = true, .textLength = 12})));
    // Stays inside the first period, so the second success and the failure are counted in the same
    // window as the first success.
    run.scheduler.advanceMs(60'000);
    QVERIFY(settle(run.service->recordClipboardSyncSuccess(
        {.direction = QStringLiteral("outgoing"), .isSensitive = true, .textLength = 40})));
    QVERIFY(settle(run.service->recordClipboardSyncFailed({.attemptCount = 1,
        .peerDeviceId = QStringLiteral("peer-1"),
        .failureReason = QStringLiteral("timeout")})));

    // Only the first success of the run is an event of its own.
    const auto firsts
        = run.analytics->trackedNamed(QStringLiteral("clipboard_sync_first_in_session"));
    QCOMPARE(firsts.size(), 1);
    QCOMPARE(str(firsts.first().properties.at("direction")), "outgoing");
    QCOMPARE(firsts.first().properties.at("is_manual").get<bool>(), true);
    QCOMPARE(firsts.first().properties.at("is_sensitive").get<bool>(), false);
    QCOMPARE(firsts.first().properties.at("text_length").get<qint64>(), 12);

    // Counting alone sends no summary; it has to wait for the period to end.
    QCOMPARE(
        run.analytics->trackedNamed(QStringLiteral("clipboard_sync_session_summary")).size(), 0);
    const int flushesBefore = run.analytics->flushes;
    // 60'000 ms have already passed, so this brings the clock to exactly 1'200'000 ms after the
    // start, when the first period ends.
    run.scheduler.advanceMs(1'200'000 - 60'000);
    const auto summaries
        = run.analytics->trackedNamed(QStringLiteral("clipboard_sync_session_summary"));
    QCOMPARE(summaries.size(), 1);
    const Json &summary = summaries.first().properties;
    QCOMPARE(str(summary.at("message")), "Clipboard sync summary for the current session window.");
    QCOMPARE(
        summary.at("window_duration_ms").get<qint64>(), run.scheduler.clock().nowMs() - startMs);
    // Two outgoing successes and one failure make a total of 3. The manual count overlaps with the
    // sent ones and is not added, otherwise the total would be 4.
    QCOMPARE(summary.at("sent_count").get<qint64>(), 2);
    QCOMPARE(summary.at("received_count").get<qint64>(), 0);
    QCOMPARE(summary.at("manual_count").get<qint64>(), 1);
    QCOMPARE(summary.at("failed_count").get<qint64>(), 1);
    QCOMPARE(summary.at("total_count").get<qint64>(), 3);
    QCOMPARE(run.analytics->flushes, flushesBefore + 1);

    // The counters start again; a period without outcomes sends no summary.
    run.scheduler.advanceMs(1'200'000);
    QCOMPARE(
        run.analytics->trackedNamed(QStringLiteral("clipboard_sync_session_summary")).size(), 1);

    // An incoming success, the second kind of direction, must raise the received count only. It
    // also falls into the period after the empty one.
    QVERIFY(
        settle(run.service->recordClipboardSyncSuccess({.direction = QStringLiteral("incoming")})));
    run.scheduler.advanceMs(1'200'000);
    const auto later
        = run.analytics->trackedNamed(QStringLiteral("clipboard_sync_session_summary"));
    QCOMPARE(later.size(), 2);
    QCOMPARE(later.last().properties.at("received_count").get<qint64>(), 1);
    QCOMPARE(later.last().properties.at("sent_count").get<qint64>(), 0);
    QCOMPARE(later.last().properties.at("total_count").get<qint64>(), 1);
    // The window starts at the last summary sent and not at the last timer tick. The empty period
    // sent none, so it is included: 2 * 1'200'000 = 2'400'000 ms.
    QCOMPARE(later.last().properties.at("window_duration_ms").get<qint64>(), 2'400'000);
}

void TestAppDiagnosticsService::summaryAtDisposalOnlyWhenSomethingWasCounted_data()
{
    QTest::addColumn<bool>("counted");
    QTest::newRow("an outcome was counted") << true;
    QTest::newRow("nothing counted") << false;
}

// Disposal ends the window early. Outcomes counted so far must go out at once, because the timer
// that would have reported them is stopped.
void TestAppDiagnosticsService::summaryAtDisposalOnlyWhenSomethingWasCounted()
{
    QFETCH(bool, counted);
    Run run;
    QVERIFY(run.service);
    if (counted) {
        QVERIFY(settle(
            run.service->recordClipboardSyncSuccess({.direction = QStringLiteral("outgoing")})));
    }
    const int flushesBefore = run.analytics->flushes;
    QVERIFY(settle(run.service->dispose()));

    const auto summaries
        = run.analytics->trackedNamed(QStringLiteral("clipboard_sync_session_summary"));
    QCOMPARE(summaries.size(), counted ? 1 : 0);
    if (counted)
        QCOMPARE(summaries.first().properties.at("sent_count").get<qint64>(), 1);
    // The summary's flush, then the final one.
    QCOMPARE(run.analytics->flushes, flushesBefore + (counted ? 2 : 1));
    // No timer may remain, otherwise the scheduler could still call back for a service that has
    // been disposed.
    QCOMPARE(run.scheduler.pendingTimerCount(), 0);
}

void TestAppDiagnosticsService::deviceIdentity()
{
    Run run;
    QVERIFY(run.service);
    // Creating the service has already written the install id and the first-seen time; clearing
    // the list leaves only writes made by the calls below.
    run.preferences->writes.clear();

    // A blank id is ignored and does not clear the id held before.
    QVERIFY(settle(run.service->attachDeviceIdentity(QStringLiteral("   "))));
    QVERIFY(run.preferences->writes.isEmpty());

    QVERIFY(settle(run.service->attachDeviceIdentity(QStringLiteral(" device-1 "))));
    QCOMPARE(run.preferences->writes, QStringList {QStringLiteral("analytics_last_device_id")});
    QCOMPARE(run.preferences->strings.at(QStringLiteral("analytics_last_device_id")),
        QStringLiteral("device-1"));
    QCOMPARE(run.crash->tags.value(QStringLiteral("device_id")), QStringLiteral("device-1"));
    // Only the new property is registered, not the whole base set again.
    QCOMPARE(str(run.analytics->registered.last()), R"({"device_id":"device-1"})");

    // Attaching the same id again must change nothing: no further write and no further
    // registration. The service compares with the trimmed id it holds.
    const int registrations = run.analytics->registered.size();
    QVERIFY(settle(run.service->attachDeviceIdentity(QStringLiteral("device-1"))));
    QCOMPARE(run.preferences->writes.size(), 1);
    QCOMPARE(run.analytics->registered.size(), registrations);

    // Still followed after disposal.
    QVERIFY(settle(run.service->dispose()));
    QVERIFY(settle(run.service->attachDeviceIdentity(QStringLiteral("device-2"))));
    QCOMPARE(run.crash->tags.value(QStringLiteral("device_id")), QStringLiteral("device-2"));
    QCOMPARE(run.preferences->strings.at(QStringLiteral("analytics_last_device_id")),
        QStringLiteral("device-2"));
}

// Each row gives the identity held before, the one attached next, and what that second call must
// cause. An empty profileEmail means that no profile property is set, and an empty crashUser that
// the reporter ends up without a user.
void TestAppDiagnosticsService::backendIdentity_data()
{
    using Text = std::optional<QString>;
    QTest::addColumn<Text>("firstEmail");
    QTest::addColumn<Text>("firstUser");
    QTest::addColumn<Text>("email");
    QTest::addColumn<Text>("user");
    QTest::addColumn<QStringList>("identified");
    QTest::addColumn<int>("resets");
    QTest::addColumn<Text>("profileEmail");
    QTest::addColumn<Text>("crashUser");

    const Text none;
    const Text ada(QStringLiteral("ada@example.com"));
    const Text u1(QStringLiteral("user-1"));

    QTest::newRow("nothing held, nothing given")
        << none << none << none << none << QStringList() << 0 << none << none;
    QTest::newRow("sign-in, trimmed")
        << none << none << Text(QStringLiteral(" ada@example.com "))
        << Text(QStringLiteral(" user-1 ")) << QStringList {"user-1"} << 0 << ada << u1;
    // Nothing changed, so analytics hears nothing, but the crash reporter still holds the user
    // from the first call.
    QTest::newRow("same identity again")
        << ada << u1 << ada << u1 << QStringList() << 0 << none << u1;
    // The user is the same, so there is no new identify; only the address in the profile is
    // updated.
    QTest::newRow("only the e-mail changed")
        << ada << u1 << Text(QStringLiteral("grace@example.com")) << u1 << QStringList() << 0
        << Text(QStringLiteral("grace@example.com")) << u1;
    // Changing straight from one user to another identifies the new one without a reset in
    // between. The e-mail is set again although it is unchanged, as it now belongs to another
    // profile.
    QTest::newRow("another user") << ada << u1 << ada << Text(QStringLiteral("user-2"))
                                  << QStringList {"user-2"} << 0 << ada
                                  << Text(QStringLiteral("user-2"));
    QTest::newRow("user without e-mail")
        << none << none << none << u1 << QStringList {"user-1"} << 0 << none << u1;
    QTest::newRow("sign-out") << ada << u1 << none << none << QStringList() << 1 << none << none;
    // The user id decides: when it is empty, the call counts as a sign-out even though an e-mail
    // is given, and that e-mail is not used.
    QTest::newRow("empty user id")
        << ada << u1 << ada << Text(QString()) << QStringList() << 1 << none << none;
}

void TestAppDiagnosticsService::backendIdentity()
{
    using Text = std::optional<QString>;
    QFETCH(Text, firstEmail);
    QFETCH(Text, firstUser);
    QFETCH(Text, email);
    QFETCH(Text, user);
    QFETCH(QStringList, identified);
    QFETCH(int, resets);
    QFETCH(Text, profileEmail);
    QFETCH(Text, crashUser);

    Run run;
    QVERIFY(run.service);
    // Skipped when the row holds no earlier identity, so that the service is then in the state it
    // had right after creation.
    if (firstEmail || firstUser)
        QVERIFY(settle(run.service->attachBackendIdentity(firstEmail, firstUser)));
    // Drops what the first call recorded, so the lists describe the second call alone. The reset
    // counter is not cleared, which means the first sign-in must not have caused a reset either.
    run.analytics->identified.clear();
    run.analytics->people.sets.clear();
    const int registrations = run.analytics->registered.size();

    QVERIFY(settle(run.service->attachBackendIdentity(email, user)));

    QCOMPARE(run.analytics->identified, identified);
    QCOMPARE(run.analytics->resets, resets);
    if (profileEmail) {
        QCOMPARE(run.analytics->people.sets.size(), 1);
        QCOMPARE(run.analytics->people.sets.first().first, QStringLiteral("$email"));
        QCOMPARE(str(run.analytics->people.sets.first().second), *profileEmail);
    } else {
        QCOMPARE(run.analytics->people.sets.size(), 0);
    }
    QCOMPARE(run.crash->user.has_value(), crashUser.has_value());
    if (crashUser)
        QCOMPARE(run.crash->user->id, *crashUser);
    // The user id is registered in a call of its own, which must also be the last registration
    // made.
    if (!identified.isEmpty()) {
        QCOMPARE(str(run.analytics->registered.last()),
            QStringLiteral(R"({"user_id":"%1"})").arg(identified.first()));
    }
    if (resets > 0) {
        // The base properties again, without a user id.
        QCOMPARE(run.analytics->registered.size(), registrations + 1);
        QVERIFY(!run.analytics->registered.last().contains("user_id"));
        QCOMPARE(str(run.analytics->registered.last().at("platform")), "linux");
        // Once at creation and once after the reset: a reset clears the client's super properties,
        // so the register-once values have to be given again as well.
        QCOMPARE(run.analytics->registeredOnce.size(), 2);
    }
}

void TestAppDiagnosticsService::disposeRunsOnce()
{
    Run run;
    QVERIFY(run.service);
    // One counted outcome, so that disposal has a summary to send and a repeated one would be
    // noticed.
    QVERIFY(
        settle(run.service->recordClipboardSyncSuccess({.direction = QStringLiteral("outgoing")})));
    const int flushesBefore = run.analytics->flushes;

    // Two overlapping calls and a later one: one summary, one final flush.
    auto first = test::observe(run.service->dispose());
    // Started before the loop has turned for the first call, so the two really overlap. The second
    // must wait for the running disposal and succeed, not start another.
    auto second = test::observe(run.service->dispose());
    QVERIFY(test::waitDone(first) && first->succeeded());
    QVERIFY(test::waitDone(second) && second->succeeded());
    QVERIFY(settle(run.service->dispose()));

    // One flush belongs to the summary and one ends the disposal, hence the two more than before;
    // a disposal that ran twice would add others.
    QVERIFY(run.service->isDisposed());
    QCOMPARE(
        run.analytics->trackedNamed(QStringLiteral("clipboard_sync_session_summary")).size(), 1);
    QCOMPARE(run.analytics->flushes, flushesBefore + 2);
}

void TestAppDiagnosticsService::nothingIsRecordedAfterDisposal()
{
    Run run;
    QVERIFY(run.service);
    QVERIFY(settle(run.service->dispose()));
    // Taken after disposal, so that its own final flush is not mistaken for late recording.
    const int tracked = run.analytics->tracked.size();
    const int flushes = run.analytics->flushes;
    const int breadcrumbs = run.crash->breadcrumbs.size();

    // Late calls must still complete without an error, since callers may not know that the service
    // has gone. Each way of recording is tried: a crash message, a breadcrumb, an exception and
    // both clipboard outcomes.
    QVERIFY(settle(run.service->recordEvent(QStringLiteral("maintenance_cycle_failed"),
        QStringLiteral("Maintenance cycle failed."), {.level = QStringLiteral("error")})));
    QVERIFY(settle(
        run.service->recordEvent(QStringLiteral("app_opened"), QStringLiteral("App opened."))));
    QVERIFY(settle(run.service->recordError(std::make_exception_ptr(std::runtime_error("x")),
        QStringLiteral("runtime_initialization_failed"),
        QStringLiteral("Sync runtime initialization failed."))));
    QVERIFY(
        settle(run.service->recordClipboardSyncSuccess({.direction = QStringLiteral("incoming")})));
    QVERIFY(settle(run.service->recordClipboardSyncFailed({.failureReason = QStringLiteral("x")})));
    QVERIFY(settle(run.service->flushPending()));
    // Two full summary periods. The outcomes reported after disposal must not have been counted or
    // have started a timer again.
    run.scheduler.advanceMs(2'400'000);

    QCOMPARE(run.crash->messages.size(), 0);
    QCOMPARE(run.crash->exceptions.size(), 0);
    QCOMPARE(run.crash->breadcrumbs.size(), breadcrumbs);
    QCOMPARE(run.analytics->tracked.size(), tracked);
    QCOMPARE(run.analytics->flushes, flushes);
    QCOMPARE(run.scheduler.pendingTimerCount(), 0);
}

void TestAppDiagnosticsService::holderRecordsThroughTheCurrentService()
{
    // The holder is shared by the whole process, so this also checks that no earlier test left a
    // service in it. The test empties it again before it ends.
    QVERIFY(!AppDiagnostics::instance());
    // With nothing held, recording is skipped.
    AppDiagnostics::recordEvent(QStringLiteral("app_opened"), QStringLiteral("App opened."));

    Run run;
    QVERIFY(run.service);
    AppDiagnostics::setInstance(run.service);
    // QCOMPARE needs the same type on both sides, and the holder returns the recorder interface,
    // so the service pointer is cast to it.
    QCOMPARE(
        AppDiagnostics::instance(), std::static_pointer_cast<DiagnosticsRecorder>(run.service));

    AppDiagnostics::recordEvent(QStringLiteral("app_opened"), QStringLiteral("App opened."));
    AppDiagnostics::recordError(std::make_exception_ptr(std::runtime_error("x")),
        QStringLiteral("runtime_initialization_failed"),
        QStringLiteral("Sync runtime initialization failed."));
    // The static calls give the test no task to settle, so it turns the loop until the exception
    // arrives, for at most 5000 ms. The exception was recorded last, and the event before it is
    // checked right after.
    QTRY_COMPARE_WITH_TIMEOUT(run.crash->exceptions.size(), 1, 5000);
    QCOMPARE(run.analytics->trackedNamed(QStringLiteral("app_opened")).size(), 1);

    // The holder is emptied before the service is disposed.
    auto disposal = test::observe(AppDiagnostics::dispose());
    // Checked before the loop is turned for the disposal: from this moment new callers find no
    // service, while the old one is still finishing.
    QVERIFY(!AppDiagnostics::instance());
    QVERIFY(test::waitDone(disposal) && disposal->succeeded());
    QVERIFY(run.service->isDisposed());

    // A caller that took the service from the holder before and records late sends nothing.
    const int tracked = run.analytics->tracked.size();
    AppDiagnostics::recordEvent(QStringLiteral("app_opened"), QStringLiteral("App opened."));
    QCOMPARE(run.analytics->tracked.size(), tracked);
    // Disposing with nothing held must succeed too, so shutdown code may call it more than once.
    QVERIFY(settle(AppDiagnostics::dispose()));
}

// Runs the tests with a QCoreApplication, which gives the event loop that the tasks need without
// requiring a display. The moc file is included below because the Q_OBJECT class is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestAppDiagnosticsService)
#include "tst_app_diagnostics_service.moc"
