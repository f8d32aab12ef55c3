/*
 * Hands QML the notifiers that live in the engine's provider scope. QML calls create() for the
 * singleton, which looks the scope up from the engine, and each getter asks a provider function
 * for its notifier in that scope.
 */
#include "app/app_screens.h"

#include "core/presentation/providers/app_providers.h"

#include <QQmlEngine>

namespace paxlume {

AppScreens::AppScreens(AppProviders *providers, QObject *parent)
    : QObject(parent)
    , _providers(providers)
{
}

AppScreens *AppScreens::create(QQmlEngine *qmlEngine, QJSEngine *)
{
    // Made without a parent; the QML engine owns the singleton that create() returns.
    return new AppScreens(AppProviders::of(qmlEngine));
}

DashboardNotifier *AppScreens::dashboard() const
{
    // The scope may be null, so it is tested before it is dereferenced.
    return _providers ? &dashboardNotifierProvider(*_providers) : nullptr;
}

SyncNotifier *AppScreens::sync() const
{
    return _providers ? &syncNotifierProvider(*_providers) : nullptr;
}

SettingsNotifier *AppScreens::settings() const
{
    return _providers ? &settingsNotifierProvider(*_providers) : nullptr;
}

HistoryNotifier *AppScreens::history() const
{
    return _providers ? &historyNotifierProvider(*_providers) : nullptr;
}

PairingNotifier *AppScreens::pairing() const
{
    return _providers ? &pairingNotifierProvider(*_providers) : nullptr;
}

AccountNotifier *AppScreens::account() const
{
    return _providers ? &accountNotifierProvider(*_providers) : nullptr;
}

OnboardingNotifier *AppScreens::onboarding() const
{
    return _providers ? &onboardingNotifierProvider(*_providers) : nullptr;
}

} // namespace paxlume
