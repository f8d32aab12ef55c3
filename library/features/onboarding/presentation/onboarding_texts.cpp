/*
 * Gathers the wizard's text constants into one map, each under its constant's name without the k
 * and with a small first letter. The map is written by hand, so a text added to the .def list
 * appears in it only after an entry is added here.
 */
#include "features/onboarding/presentation/onboarding_texts.h"

namespace paxlume {

// Builds a new map on each call. Looking up a key that is not in it gives an invalid QVariant and
// no error, so a renamed key shows up only as a missing text.
QVariantMap onboardingTexts()
{
    using namespace onboarding_texts;
    // QStringLiteral works on literals alone, so it serves the keys but not the constants, which
    // are converted at run time.
    return {
        {QStringLiteral("stepOne"), QString::fromUtf8(kStepOne)},
        {QStringLiteral("takesAMinute"), QString::fromUtf8(kTakesAMinute)},
        {QStringLiteral("nameHeading"), QString::fromUtf8(kNameHeading)},
        {QStringLiteral("nameSubtitle"), QString::fromUtf8(kNameSubtitle)},
        {QStringLiteral("pairingPreview"), QString::fromUtf8(kPairingPreview)},
        {QStringLiteral("thisDesktop"), QString::fromUtf8(kThisDesktop)},
        {QStringLiteral("visible"), QString::fromUtf8(kVisible)},
        {QStringLiteral("deviceName"), QString::fromUtf8(kDeviceName)},
        {QStringLiteral("deviceNameNote"), QString::fromUtf8(kDeviceNameNote)},
        {QStringLiteral("deviceNamePlaceholder"), QString::fromUtf8(kDeviceNamePlaceholder)},
        {QStringLiteral("desktopHint"), QString::fromUtf8(kDesktopHint)},
        {QStringLiteral("nextHint"), QString::fromUtf8(kNextHint)},
        {QStringLiteral("continueLabel"), QString::fromUtf8(kContinueLabel)},
        {QStringLiteral("stepTwo"), QString::fromUtf8(kStepTwo)},
        {QStringLiteral("tourHeading"), QString::fromUtf8(kTourHeading)},
        {QStringLiteral("tourSubtitle"), QString::fromUtf8(kTourSubtitle)},
        {QStringLiteral("sendTitle"), QString::fromUtf8(kSendTitle)},
        {QStringLiteral("sendText"), QString::fromUtf8(kSendText)},
        {QStringLiteral("pasteTitle"), QString::fromUtf8(kPasteTitle)},
        {QStringLiteral("pasteText"), QString::fromUtf8(kPasteText)},
        {QStringLiteral("backgroundTitle"), QString::fromUtf8(kBackgroundTitle)},
        {QStringLiteral("backgroundText"), QString::fromUtf8(kBackgroundText)},
        {QStringLiteral("back"), QString::fromUtf8(kBack)},
        {QStringLiteral("finishSetup"), QString::fromUtf8(kFinishSetup)},
    };
}

} // namespace paxlume
