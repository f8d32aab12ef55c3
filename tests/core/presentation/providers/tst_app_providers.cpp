// The provider scope: root values that start-up did not set fail by name; everything else is
// made once over them.

#include "support/engine_test_bed.h"

#include "core/presentation/providers/app_providers.h"
#include "core/services/sync_runtime_service.h"

#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

// Test data columns hold their cells as Qt metatypes, so the callable type is declared here before
// addColumn and QFETCH use it. The macro specialises a Qt template and therefore stands at global
// scope, outside any namespace.
Q_DECLARE_METATYPE(std::function<void(paxlume::AppProviders &)>)

class TestAppProviders : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aRootValueNotOverriddenFailsByName_data()
    {
        QTest::addColumn<std::function<void(AppProviders &)>>("read");
        QTest::addColumn<QString>("message");
        QTest::newRow("runtime") << std::function<void(AppProviders &)>(
            [](AppProviders &providers) {
                providers.syncRuntimeService();
            }) << QStringLiteral("syncRuntimeServiceProvider must be overridden in main()");
        QTest::newRow("backend") << std::function<void(AppProviders &)>(
            [](AppProviders &providers) {
                providers.appBackendService();
            }) << QStringLiteral("appBackendServiceProvider must be overridden in main()");
        QTest::newRow("diagnostics")
            << std::function<void(AppProviders &)>(
                   [](AppProviders &providers) { providers.appDiagnosticsService(); })
            << QStringLiteral("appDiagnosticsServiceProvider must be overridden in main()");
        // A repository is not a root value itself. Making it reads the runtime, so the expected
        // message names the runtime's provider and not the repository, which tells the caller what
        // start-up left out.
        QTest::newRow("a repository over the runtime")
            << std::function<void(AppProviders &)>(
                   [](AppProviders &providers) { providers.transferRepository(); })
            << QStringLiteral("syncRuntimeServiceProvider must be overridden in main()");
    }

    void aRootValueNotOverriddenFailsByName()
    {
        QFETCH(std::function<void(AppProviders &)>, read);
        QFETCH(QString, message);
        AppProviders providers;
        try {
            read(providers);
            // Reached only when the read returns without throwing; QFAIL then leaves the test
            // function. The handler below takes just this one error type, so any other exception
            // escapes and fails the test as unhandled.
            QFAIL("no failure");
        } catch (const ProviderNotOverriddenError &error) {
            QCOMPARE(QString::fromUtf8(error.what()), message);
        }
    }

    void valuesAreMadeOnceOverTheRuntime()
    {
        // Order matters here: the identity is seeded before the runtime is created on the bed's
        // platform. The providers are declared last and so destroyed first, while the runtime and
        // the bed they were built over still exist.
        EngineTestBed bed;
        bed.seedIdentity(QStringLiteral("Desk"));
        auto runtime = awaitResult(SyncRuntimeService::create(bed.platform()));
        AppProviders providers;
        providers.overrideSyncRuntimeService(*runtime);

        // Comparing the raw addresses of two calls shows that the second one returned the first
        // object, not an equal copy.
        QCOMPARE(providers.transferRepository().get(), providers.transferRepository().get());
        QCOMPARE(providers.sendClipboardText().get(), providers.sendClipboardText().get());
        // The storage service has to be the engine's own object, not a second one over the same
        // data, so addresses are compared.
        QCOMPARE(&providers.storageService(), &runtime->engine().storage());
        QCOMPARE(providers.onboardingRepository()->currentOnboarding().identity.deviceId,
            runtime->engine().identity().deviceId);

        struct Notifier : QObject { };
        int made = 0;
        // The factory counts its runs. Both calls below pass it, but only the first may run it:
        // the addresses match and made ends at 1, not 2.
        const auto make = [&made](AppProviders &) {
            ++made;
            return std::make_unique<Notifier>();
        };
        QCOMPARE(&providers.notifier<Notifier>(make), &providers.notifier<Notifier>(make));
        QCOMPARE(made, 1);
        awaitResult(runtime->dispose());
    }

    // A preferred save path changes nothing: the engine decides where a file lands.
    void acceptWithASavePathAcceptsAsWithout()
    {
        EngineTestBed bed;
        bed.seedIdentity(QStringLiteral("Desk"));
        auto runtime = awaitResult(SyncRuntimeService::create(bed.platform()));
        AppProviders providers;
        providers.overrideSyncRuntimeService(*runtime);
        const auto accept = providers.acceptIncomingFile();
        // Turns an attempt into one comparable text: the thrown message, or else the engine's last
        // error, or an empty string when neither is there. Both attempts share one engine, so the
        // error is cleared first; otherwise the second could report what the first left behind.
        const auto outcome = [&](std::optional<QString> savePath) {
            runtime->engine().clearError();
            try {
                awaitResult(accept->call(QStringLiteral("missing"), std::move(savePath)));
                return runtime->engine().lastError().value_or(QString());
            } catch (const std::exception &error) {
                return QString::fromUtf8(error.what());
            }
        };
        const QString withoutPath = outcome(std::nullopt);
        // Two silent successes would both give an empty text and compare equal, so the first
        // attempt must have failed visibly before the comparison means anything.
        QVERIFY(!withoutPath.isEmpty());
        QCOMPARE(outcome(QStringLiteral("/elsewhere/report.pdf")), withoutPath);
        awaitResult(runtime->dispose());
    }
};

QTEST_GUILESS_MAIN(TestAppProviders)
#include "tst_app_providers.moc"
