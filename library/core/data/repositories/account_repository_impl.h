/*
 * Serves account reads from the runtime service's snapshots and passes sign-out and link-ticket
 * work to its engine, keeping no account state of its own.
 */
#pragma once

#include "core/domain/repositories/account_repository.h"
#include "core/services/app_backend_service.h"
#include "core/services/sync_runtime_service.h"

#include <memory>

namespace paxlume {
class AccountRepositoryImpl final : public AccountRepository {
public:
    // The runtime is held by reference, so it must outlive this object; the backend is shared and
    // kept alive by it.
    AccountRepositoryImpl(SyncRuntimeService &runtime, std::shared_ptr<AppBackendService> backend)
        : _runtime(runtime)
        , _backend(std::move(backend))
    {
    }

    Stream<AccountSnapshot> watchAccount() const override { return _runtime.watchAccount(); }
    AccountSnapshot currentAccount() const override { return _runtime.currentAccount(); }
    QCoro::Task<void> signOut() override { return _runtime.engine().signOut(); }
    QCoro::Task<std::optional<AccountLinkTicket>> createAccountLinkTicket() override
    {
        // The engine is asked for on each call and not stored here.
        return _runtime.engine().createAccountLinkTicket();
    }
    QCoro::Task<void> cancelAccountLinkTicket() override
    {
        return _runtime.engine().cancelAccountLinkTicket();
    }

private:
    SyncRuntimeService &_runtime;
    // Held for the account's lifetime; none of the operations uses it.
    std::shared_ptr<AppBackendService> _backend;
};

} // namespace paxlume
