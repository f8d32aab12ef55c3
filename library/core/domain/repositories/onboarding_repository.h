#pragma once

// The first-run state and its completion.
// The implementation forwards to the sync runtime and its engine: results and failures are theirs.

#include "core/async/broadcast_stream.h"
#include "core/domain/entities/sync_models.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <optional>

namespace paxlume {

class OnboardingRepository {
public:
    virtual ~OnboardingRepository() = default;

    virtual Stream<OnboardingSnapshot> watchOnboarding() const = 0;
    virtual OnboardingSnapshot currentOnboarding() const = 0;
    virtual QCoro::Task<void> completeOnboarding(QString deviceName) = 0;
};

} // namespace paxlume
