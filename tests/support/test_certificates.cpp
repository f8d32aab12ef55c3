/*
 * Hands out device identities from a process-wide cache, generating each on first request.
 */
#include "support/test_certificates.h"

#include <map>

namespace paxlume::test {

const DeviceIdentityBundle &testIdentity(int index)
{
    // Map nodes never move, so references returned earlier survive later insertions.
    static std::map<int, DeviceIdentityBundle> made;
    auto it = made.find(index);
    if (it == made.end()) {
        it = made.emplace(index,
                     DeviceIdentityService::generateIdentityBundle(
                         QStringLiteral("Device %1").arg(index), std::nullopt,
                         QStringLiteral("Linux")))
                 .first;
    }
    return it->second;
}

} // namespace paxlume::test
