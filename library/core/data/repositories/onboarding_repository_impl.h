/*
 * Reads onboarding state from the runtime service and hands completion to its engine; this layer
 * holds no state but the reference.
 */
#pragma once

#include "core/domain/repositories/onboarding_repository.h"
#include "core/services/sync_runtime_service.h"

#include <memory>

namespace paxlume {
class OnboardingRepositoryImpl final : public OnboardingRepository {
public:
    explicit OnboardingRepositoryImpl(SyncRuntimeService &runtime)
        : _runtime(runtime)
    {
    }

    Stream<OnboardingSnapshot> watchOnboarding() const override
    {
        return _runtime.watchOnboarding();
    }
    OnboardingSnapshot currentOnboarding() const override { return _runtime.currentOnboarding(); }
    QCoro::Task<void> completeOnboarding(QString deviceName) override
    {
        // The name goes on as given: this layer neither trims it nor rejects an empty one.
        return _runtime.engine().completeOnboarding(std::move(deviceName));
    }

private:
    SyncRuntimeService &_runtime;
};

} // namespace paxlume
