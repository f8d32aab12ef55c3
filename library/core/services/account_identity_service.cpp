/*
 * Hashes an e-mail address only after normalising it, so differences in case or outer spaces give
 * the same fingerprint.
 */
#include "core/services/account_identity_service.h"

#include "core/services/crypto_utils.h"

namespace paxlume {

QString AccountIdentityService::normalizeEmail(const QString &email)
{
    return email.trimmed().toLower();
}

QString AccountIdentityService::fingerprintForEmail(const QString &email)
{
    return CryptoUtils::hashText(normalizeEmail(email));
}

} // namespace paxlume
