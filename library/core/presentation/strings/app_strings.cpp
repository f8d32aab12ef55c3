#include "core/presentation/strings/app_strings.h"

// Each section is taken from its feature's texts when the feature's files are there.
#if __has_include("features/sync/presentation/sync_texts.h")
#include "features/sync/presentation/sync_texts.h"
#define PAXLUME_SYNC_TEXTS paxlume::syncTexts()
#else
#define PAXLUME_SYNC_TEXTS QVariantMap()
#endif
#if __has_include("features/history/presentation/history_texts.h")
#include "features/history/presentation/history_texts.h"
#define PAXLUME_HISTORY_TEXTS paxlume::historyTexts()
#else
#define PAXLUME_HISTORY_TEXTS QVariantMap()
#endif
#if __has_include("features/pairing/presentation/pairing_texts.h")
#include "features/pairing/presentation/pairing_texts.h"
#define PAXLUME_PAIRING_TEXTS paxlume::pairingTexts()
#else
#define PAXLUME_PAIRING_TEXTS QVariantMap()
#endif
#if __has_include("features/onboarding/presentation/onboarding_texts.h")
#include "features/onboarding/presentation/onboarding_texts.h"
#define PAXLUME_ONBOARDING_TEXTS paxlume::onboardingTexts()
#else
#define PAXLUME_ONBOARDING_TEXTS QVariantMap()
#endif
#if __has_include("features/auth/presentation/auth_texts.h")
#include "features/auth/presentation/auth_texts.h"
#define PAXLUME_AUTH_TEXTS paxlume::authTexts()
#else
#define PAXLUME_AUTH_TEXTS QVariantMap()
#endif
#if __has_include("features/settings/presentation/settings_texts.h")
#include "features/settings/presentation/settings_texts.h"
#define PAXLUME_SETTINGS_TEXTS paxlume::settingsTexts()
#else
#define PAXLUME_SETTINGS_TEXTS QVariantMap()
#endif
#if __has_include("features/dashboard/presentation/dashboard_texts.h")
#include "features/dashboard/presentation/dashboard_texts.h"
#define PAXLUME_DASHBOARD_TEXTS paxlume::dashboardTexts()
#else
#define PAXLUME_DASHBOARD_TEXTS QVariantMap()
#endif

namespace paxlume {

QVariantMap commonTexts()
{
    using namespace common_texts;
    return {
        {QStringLiteral("cancel"), QString::fromUtf8(kCancel)},
        {QStringLiteral("close"), QString::fromUtf8(kClose)},
        {QStringLiteral("dragHandle"), QString::fromUtf8(kDragHandle)},
    };
}

AppStrings::AppStrings(QObject *parent)
    : QObject(parent)
    , _common(commonTexts())
    , _sync(PAXLUME_SYNC_TEXTS)
    , _history(PAXLUME_HISTORY_TEXTS)
    , _pairing(PAXLUME_PAIRING_TEXTS)
    , _onboarding(PAXLUME_ONBOARDING_TEXTS)
    , _auth(PAXLUME_AUTH_TEXTS)
    , _settings(PAXLUME_SETTINGS_TEXTS)
    , _dashboard(PAXLUME_DASHBOARD_TEXTS)
{
}

AppStrings *AppStrings::create(QQmlEngine *, QJSEngine *)
{
    return new AppStrings();
}

} // namespace paxlume
