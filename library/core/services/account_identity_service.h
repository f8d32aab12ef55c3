#pragma once

#include <QString>

namespace paxlume {

// The account identity as devices share it: an e-mail address reduced to one form, and the
// fingerprint that stands for it on the network (the address itself is never advertised).
class AccountIdentityService {
public:
    AccountIdentityService() = delete;

    // Trimmed and in lower case.
    static QString normalizeEmail(const QString &email);
    // The lower-case hexadecimal SHA-256 of the normalised address.
    static QString fingerprintForEmail(const QString &email);
};

} // namespace paxlume
