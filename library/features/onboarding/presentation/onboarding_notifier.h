#pragma once

// The first-run state: whether this device is onboarded. The root view shows the setup wizard
// until it is. Finishing the setup runs here, not in the wizard: the wizard goes away as soon as
// the flag flips, while the engine may still be starting its services.

#include "core/async/alive_guard.h"
#include "core/async/broadcast_stream.h"
#include "core/domain/repositories/onboarding_repository.h"
#include "core/domain/usecases/use_cases.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace paxlume {

class AppProviders;

struct OnboardingState {
    bool isOnboarded = false;

    static OnboardingState fromSnapshot(const OnboardingSnapshot &snapshot)
    {
        return {snapshot.isOnboarded};
    }
};

class OnboardingNotifier : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the provider scope.")
    Q_PROPERTY(bool isOnboarded READ isOnboarded NOTIFY stateChanged)

public:
    OnboardingNotifier(std::shared_ptr<OnboardingRepository> repository,
        std::shared_ptr<CompleteOnboarding> completeOnboarding, QObject *parent = nullptr);
    ~OnboardingNotifier() override;

    const OnboardingState &state() const { return _state; }
    bool isOnboarded() const { return _state.isOnboarded; }

    // Stores the name (the engine trims it and keeps the current name when it is blank), marks
    // the device onboarded and starts the engine's services.
    QCoro::Task<void> completeOnboarding(QString deviceName);
    // The same for the wizard's button, without anyone awaiting it: a failure is reported
    // (spawn) and emitted as completionFailed, and the wizard stays where it is.
    Q_INVOKABLE void finishSetup(const QString &deviceName);

    // Stops listening. Safe to call twice.
    void dispose();

Q_SIGNALS:
    void stateChanged();
    void completionFailed();

private:
    QCoro::Task<void> _finish(QString deviceName);

    std::shared_ptr<OnboardingRepository> _repository;
    std::shared_ptr<CompleteOnboarding> _completeOnboarding;
    OnboardingState _state;
    Subscription _listener;
    AliveGuard _alive; // declared last: tokens die first
};

// The scope's onboarding notifier, made on first read.
OnboardingNotifier &onboardingNotifierProvider(AppProviders &providers);

} // namespace paxlume
