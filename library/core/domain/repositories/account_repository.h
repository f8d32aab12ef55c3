#pragma once

// The account and the device-link ticket.
// The implementation forwards to the sync runtime and its engine: results and failures are theirs.

#include "core/async/broadcast_stream.h"
#include "core/domain/entities/sync_models.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <optional>

namespace paxlume {

class AccountRepository {
public:
    virtual ~AccountRepository() = default;

    virtual Stream<AccountSnapshot> watchAccount() const = 0;
    virtual AccountSnapshot currentAccount() const = 0;
    virtual QCoro::Task<void> signOut() = 0;
    virtual QCoro::Task<std::optional<AccountLinkTicket>> createAccountLinkTicket() = 0;
    virtual QCoro::Task<void> cancelAccountLinkTicket() = 0;
};

} // namespace paxlume
