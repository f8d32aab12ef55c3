/*
 * Gathers the link page's text constants into one map of strings, keyed by each constant's name
 * without its k and with a small first letter, so kLinkTitle is found under "linkTitle". Nothing
 * is filled in here: a "%1" in a text would pass through as it stands.
 */
#include "features/auth/presentation/auth_texts.h"

namespace paxlume {

QVariantMap authTexts()
{
    using namespace auth_texts;
    // The rows are written by hand, so a text added to the .def file gets its constant from the
    // macro but appears here only with a row of its own. A key that is missing or renamed raises
    // no error: QVariantMap::value gives an invalid QVariant for it.
    return {
        {QStringLiteral("back"), QString::fromUtf8(kBack)},
        {QStringLiteral("linkedTitle"), QString::fromUtf8(kLinkedTitle)},
        {QStringLiteral("linkTitle"), QString::fromUtf8(kLinkTitle)},
        {QStringLiteral("linkedSubtitle"), QString::fromUtf8(kLinkedSubtitle)},
        {QStringLiteral("linkSubtitle"), QString::fromUtf8(kLinkSubtitle)},
        {QStringLiteral("linkedAccount"), QString::fromUtf8(kLinkedAccount)},
        {QStringLiteral("unlinkDesktop"), QString::fromUtf8(kUnlinkDesktop)},
        {QStringLiteral("panelTitle"), QString::fromUtf8(kPanelTitle)},
        {QStringLiteral("noTicketText"), QString::fromUtf8(kNoTicketText)},
        {QStringLiteral("showQrCode"), QString::fromUtf8(kShowQrCode)},
        {QStringLiteral("preparingQrCode"), QString::fromUtf8(kPreparingQrCode)},
        {QStringLiteral("ticketText"), QString::fromUtf8(kTicketText)},
        {QStringLiteral("qrCodeName"), QString::fromUtf8(kQrCodeName)},
        {QStringLiteral("waitingForApproval"), QString::fromUtf8(kWaitingForApproval)},
        {QStringLiteral("refreshQr"), QString::fromUtf8(kRefreshQr)},
        {QStringLiteral("cancel"), QString::fromUtf8(kCancel)},
        {QStringLiteral("footer"), QString::fromUtf8(kFooter)},
        {QStringLiteral("unlinked"), QString::fromUtf8(kUnlinked)},
        {QStringLiteral("linked"), QString::fromUtf8(kLinked)},
    };
}

} // namespace paxlume
