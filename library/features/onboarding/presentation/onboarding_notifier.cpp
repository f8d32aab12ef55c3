/*
 * Mirrors the repository's onboarding flag and runs the use case that completes the setup. The
 * flag is read once at construction and then follows the watch; completing the setup does not set
 * it here, so the state changes only when the repository reports it.
 */
#include "features/onboarding/presentation/onboarding_notifier.h"

#include "core/async/spawn.h"
#include "core/presentation/providers/app_providers.h"

namespace paxlume {

// The first state is read through _repository, because the parameter has been moved from by then.
// This needs _repository to stay declared before _state.
OnboardingNotifier::OnboardingNotifier(std::shared_ptr<OnboardingRepository> repository,
    std::shared_ptr<CompleteOnboarding> completeOnboarding, QObject *parent)
    : QObject(parent)
    , _repository(std::move(repository))
    , _completeOnboarding(std::move(completeOnboarding))
    , _state(OnboardingState::fromSnapshot(_repository->currentOnboarding()))
{
    _listener = _repository->watchOnboarding().listen([this](const OnboardingSnapshot &snapshot) {
        const OnboardingState next = OnboardingState::fromSnapshot(snapshot);
        if (next.isOnboarded == _state.isOnboarded)
            return;
        _state = next;
        Q_EMIT stateChanged();
    });
}

OnboardingNotifier::~OnboardingNotifier() = default;

void OnboardingNotifier::dispose()
{
    _listener.cancel();
    _alive.markDisposed();
}

QCoro::Task<void> OnboardingNotifier::completeOnboarding(QString deviceName)
{
    return _completeOnboarding->call(std::move(deviceName));
}

void OnboardingNotifier::finishSetup(const QString &deviceName)
{
    spawn(_finish(deviceName), QStringLiteral("complete onboarding"));
}

// Takes the name by value: a reference could dangle once the coroutine is suspended.
QCoro::Task<void> OnboardingNotifier::_finish(QString deviceName)
{
    // Taken before the wait, during which the notifier may be disposed. The token then keeps the
    // signal from being emitted.
    auto alive = _alive.token();
    try {
        co_await completeOnboarding(std::move(deviceName));
    } catch (...) {
        if (alive)
            Q_EMIT completionFailed();
        // Passed on so that spawn() can report it.
        throw;
    }
}

OnboardingNotifier &onboardingNotifierProvider(AppProviders &providers)
{
    return providers.notifier<OnboardingNotifier>([](AppProviders &scope) {
        return std::make_unique<OnboardingNotifier>(
            scope.onboardingRepository(), scope.completeOnboarding());
    });
}

} // namespace paxlume
