#pragma once

#include "core/services/device_identity_service.h"

namespace paxlume::test {

// Device identities with real TLS material (RSA key, self-signed certificate, its fingerprint),
// made once per process and index because RSA generation is slow. Different indexes are
// different devices.
const DeviceIdentityBundle &testIdentity(int index = 0);

} // namespace paxlume::test
