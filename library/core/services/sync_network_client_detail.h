#pragma once

// The parts of SyncHttpClient's state that its file download uses; not a public interface.

#include "core/domain/entities/sync_entities.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>

namespace paxlume {

class Scheduler;

namespace sync_network_detail {

struct ClientState;

// The candidate addresses of a host, from the 30 s cache or resolved now.
QCoro::Task<QStringList> resolveCandidateHosts(std::shared_ptr<ClientState> state, QString host);
// The answering candidate goes first for the host's next calls.
void rememberSuccessfulHost(ClientState &state, const QString &host, const QString &answering,
    const QStringList &candidates);
const DeviceIdentity &ownIdentity(const ClientState &state);
Scheduler &scheduler(const ClientState &state);

} // namespace sync_network_detail
} // namespace paxlume
