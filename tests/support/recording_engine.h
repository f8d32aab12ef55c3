#pragma once

#include "core/services/sync_network.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace paxlume::test {

// The engine side of a peer API server in tests: what its handlers saw, and how they answer
// (on a later turn of the loop; isPaused and validateToken at once, as the engine's do).
struct EngineCalls {
    // Seen, in order: the handler names ("onPairRequest", "isPaused", ...).
    QStringList names;
    int validateTokenCalls = 0;
    DeviceIdentity identity;
    QString remoteHost;
    qint64 port = -1;
    QString sender;
    QString sessionId;
    QString code;
    QString responderToken;
    QString transferId;
    std::optional<TransferPhase> phase;
    std::optional<qint64> bytesTransferred;
    std::optional<qint64> totalBytes;
    std::optional<QString> message;
    std::optional<bool> paused;
    ClipboardSyncEvent event;

    // Answers.
    QString acceptedDeviceId = QStringLiteral("peer-a");
    QString acceptedToken = QStringLiteral("token-of-peer-a");
    bool isPaused = false;
    PairingSession session {QStringLiteral("s-1"), QStringLiteral("123456"), 0, 0, {}};
    // Raised by the next handler instead of completing.
    std::shared_ptr<const SyncException> failure;
    std::function<QCoro::Task<ServedTransferFile>(QString transferId)> serveFile;
};

SyncPeerHandlers recordingHandlers(std::shared_ptr<EngineCalls> calls);

} // namespace paxlume::test
