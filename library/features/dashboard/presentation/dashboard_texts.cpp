/*
 * Collects the dashboard's text constants into one map, for readers that look a text up by a
 * string key. A key is the constant's name without the "k" and with a small first letter, so
 * kSyncTitle is found under "syncTitle".
 */
#include "features/dashboard/presentation/dashboard_texts.h"

#include <QString>

namespace paxlume {

QVariantMap dashboardTexts()
{
    using namespace dashboard_texts;
    // The constants are read as UTF-8, which keeps characters outside ASCII intact.
    const auto text = [](const char *value) { return QString::fromUtf8(value); };
    // Written by hand: a text added to the .def file reaches the map only with an entry here, and
    // a misspelt key is not noticed by the compiler.
    return {
        {QStringLiteral("syncTitle"), text(kSyncTitle)},
        {QStringLiteral("syncSubtitle"), text(kSyncSubtitle)},
        {QStringLiteral("historyTitle"), text(kHistoryTitle)},
        {QStringLiteral("historySubtitle"), text(kHistorySubtitle)},
        {QStringLiteral("pairingTitle"), text(kPairingTitle)},
        {QStringLiteral("pairingSubtitle"), text(kPairingSubtitle)},
        {QStringLiteral("settingsTitle"), text(kSettingsTitle)},
        {QStringLiteral("settingsSubtitle"), text(kSettingsSubtitle)},
        {QStringLiteral("clearHistory"), text(kClearHistory)},
        {QStringLiteral("connected"), text(kConnected)},
        {QStringLiteral("paused"), text(kPaused)},
        {QStringLiteral("live"), text(kLive)},
        {QStringLiteral("navigationSync"), text(kNavigationSync)},
        {QStringLiteral("navigationHistory"), text(kNavigationHistory)},
        {QStringLiteral("navigationPairing"), text(kNavigationPairing)},
        {QStringLiteral("navigationSettings"), text(kNavigationSettings)},
        {QStringLiteral("navigationLabel"), text(kNavigationLabel)},
        {QStringLiteral("dropTitle"), text(kDropTitle)},
        {QStringLiteral("dropSubtitle"), text(kDropSubtitle)},
        {QStringLiteral("finishSetupFirst"), text(kFinishSetupFirst)},
        {QStringLiteral("openToChooseDevice"), text(kOpenToChooseDevice)},
    };
}

} // namespace paxlume
