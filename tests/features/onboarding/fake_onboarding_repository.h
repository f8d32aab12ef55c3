#pragma once

// An onboarding repository for screen tests: it records the names it is given, answers on a
// later loop turn, and fails when told to; a successful completion publishes the onboarded
// state, as the engine does.

#include "support/async_test_support.h"

#include "core/domain/repositories/onboarding_repository.h"

#include <QStringList>

#include <stdexcept>

namespace paxlume::test {

class FakeOnboardingRepository final : public OnboardingRepository {
public:
    OnboardingSnapshot current;
    bool failCompletion = false;
    // Publish the onboarded state when a completion succeeds.
    bool publishOnCompletion = true;
    QStringList names;

    Stream<OnboardingSnapshot> watchOnboarding() const override { return _snapshots.stream(); }
    OnboardingSnapshot currentOnboarding() const override { return current; }

    void publish(OnboardingSnapshot snapshot)
    {
        current = snapshot;
        _snapshots.add(std::move(snapshot));
    }

    QCoro::Task<void> completeOnboarding(QString deviceName) override
    {
        names.append(deviceName);
        co_await laterTurn();
        if (failCompletion)
            throw std::runtime_error("Could not start the network.");
        if (publishOnCompletion) {
            OnboardingSnapshot onboarded = current;
            onboarded.isOnboarded = true;
            publish(onboarded);
        }
    }

private:
    Broadcaster<OnboardingSnapshot> _snapshots;
};

} // namespace paxlume::test
