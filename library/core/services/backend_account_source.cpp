#include "core/services/backend_account_source.h"

namespace paxlume {
namespace {

class SignedOutBackendAccountSource final : public BackendAccountSource {
public:
    BackendAccountState accountState() const override { return {}; }
    Stream<BackendAccountState> watchAccountState() const override { return {}; }
};

} // namespace

std::shared_ptr<BackendAccountSource> BackendAccountSource::signedOut()
{
    return std::make_shared<SignedOutBackendAccountSource>();
}

} // namespace paxlume
