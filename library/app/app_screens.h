#pragma once

// The screens' notifiers as the root view's pages get them: one QML singleton per engine that
// reads them from the engine's provider scope (made there on first read, owned there). The root
// view makes the dashboard and the setup wizard with these; a page itself never looks a
// notifier up, so page tests give theirs over fakes. Without a provider scope every notifier is
// none.

#include "features/auth/presentation/account_notifier.h"
#include "features/dashboard/presentation/dashboard_notifier.h"
#include "features/history/presentation/history_notifier.h"
#include "features/onboarding/presentation/onboarding_notifier.h"
#include "features/pairing/presentation/pairing_notifier.h"
#include "features/settings/presentation/settings_notifier.h"
#include "features/sync/presentation/sync_notifier.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace paxlume {

class AppProviders;

class AppScreens : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(paxlume::DashboardNotifier *dashboard READ dashboard CONSTANT)
    Q_PROPERTY(paxlume::SyncNotifier *sync READ sync CONSTANT)
    Q_PROPERTY(paxlume::SettingsNotifier *settings READ settings CONSTANT)
    Q_PROPERTY(paxlume::HistoryNotifier *history READ history CONSTANT)
    Q_PROPERTY(paxlume::PairingNotifier *pairing READ pairing CONSTANT)
    Q_PROPERTY(paxlume::AccountNotifier *account READ account CONSTANT)
    Q_PROPERTY(paxlume::OnboardingNotifier *onboarding READ onboarding CONSTANT)

public:
    explicit AppScreens(AppProviders *providers, QObject *parent = nullptr);
    static AppScreens *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    DashboardNotifier *dashboard() const;
    SyncNotifier *sync() const;
    SettingsNotifier *settings() const;
    HistoryNotifier *history() const;
    PairingNotifier *pairing() const;
    AccountNotifier *account() const;
    OnboardingNotifier *onboarding() const;

private:
    AppProviders *_providers = nullptr;
};

} // namespace paxlume
