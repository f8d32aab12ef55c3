// The onboarding notifier over a fake repository: its state follows the snapshots, the name
// reaches the engine as typed, every finish is a call of its own, and a failed finish is reported
// without changing the state.

#include "features/onboarding/fake_onboarding_repository.h"

#include "core/async/later.h"
#include "features/onboarding/presentation/onboarding_notifier.h"

#include <QSignalSpy>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

// Builds a notifier over a fake repository that the test also holds, sets the fake up first, acts
// through the notifier and reads what the fake recorded. Work that ends on a later loop turn is
// let through with runPostedWork, awaitResult, a spy's wait or a QTRY check before its result is
// compared.
class TestOnboardingNotifier : public QObject {
    Q_OBJECT

    std::unique_ptr<OnboardingNotifier> make(const std::shared_ptr<FakeOnboardingRepository> &repo)
    {
        // The notifier and the use case share one repository, so a completion made through the use
        // case shows up in the snapshots that the notifier watches.
        return std::make_unique<OnboardingNotifier>(
            repo, std::make_shared<CompleteOnboarding>(repo));
    }

private Q_SLOTS:
    void theStateFollowsTheSnapshots()
    {
        auto repository = std::make_shared<FakeOnboardingRepository>();
        repository->current.isOnboarded = true;
        auto notifier = make(repository);
        QVERIFY(notifier->isOnboarded());
        // The spy starts after construction, so the one change it counts comes from the publish
        // below.
        QSignalSpy changes(notifier.get(), &OnboardingNotifier::stateChanged);
        repository->publish(OnboardingSnapshot {});
        runPostedWork();
        QVERIFY(!notifier->isOnboarded());
        QCOMPARE(changes.count(), 1);
    }

    void theNameReachesTheEngineAsTyped()
    {
        auto repository = std::make_shared<FakeOnboardingRepository>();
        auto notifier = make(repository);
        awaitResult(notifier->completeOnboarding(QStringLiteral("  Desk  ")));
        QCOMPARE(repository->names, QStringList {QStringLiteral("  Desk  ")});
        QTRY_VERIFY(notifier->isOnboarded());
    }

    void everyFinishIsACallOfItsOwn()
    {
        auto repository = std::make_shared<FakeOnboardingRepository>();
        auto notifier = make(repository);
        notifier->finishSetup(QString());
        notifier->finishSetup(QString());
        // No loop turn lies between the calls and this check, so both names must be recorded
        // before finishSetup returns.
        QCOMPARE(repository->names, QStringList({QString(), QString()}));
        QTRY_VERIFY(notifier->isOnboarded());
    }

    void aFailedFinishIsReportedAndChangesNothing()
    {
        auto repository = std::make_shared<FakeOnboardingRepository>();
        repository->failCompletion = true;
        auto notifier = make(repository);
        QSignalSpy failures(notifier.get(), &OnboardingNotifier::completionFailed);
        notifier->finishSetup(QStringLiteral("Desk"));
        // wait() counts signals emitted while it runs, so the failure has to arrive on a later
        // loop turn.
        QVERIFY(failures.wait(5000));
        QVERIFY(!notifier->isOnboarded());
    }

    void aFinishOutlivesTheNotifier()
    {
        auto repository = std::make_shared<FakeOnboardingRepository>();
        repository->failCompletion = true;
        auto notifier = make(repository);
        notifier->finishSetup(QStringLiteral("Desk"));
        // The notifier goes before the posted work runs, so whatever is left of the failing call
        // ends without it.
        notifier.reset();
        runPostedWork();
        QCOMPARE(repository->names.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestOnboardingNotifier)
#include "tst_onboarding_notifier.moc"
