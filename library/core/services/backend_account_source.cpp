/*
 * Supplies the source for running without a backend: the default state with its flags false, a
 * default-constructed stream and a sign-out that finishes at once, so callers still have an object
 * to ask.
 */
#include "core/services/backend_account_source.h"

namespace paxlume {
namespace {

class SignedOutBackendAccountSource final : public BackendAccountSource {
public:
    BackendAccountState accountState() const override { return {}; }
    Stream<BackendAccountState> watchAccountState() const override { return {}; }
    bool isConfigured() const override { return false; }
    QCoro::Task<void> signOut() override { co_return; }
};

} // namespace

std::shared_ptr<BackendAccountSource> BackendAccountSource::signedOut()
{
    return std::make_shared<SignedOutBackendAccountSource>();
}

} // namespace paxlume
