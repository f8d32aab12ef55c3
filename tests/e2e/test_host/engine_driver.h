#pragma once

// The test host's engine mode: one sync runtime over this host's own folders (the harness gives
// each host its HOME), with DNS-SD through the host's avahi-daemon, the peer API on 49876 and
// the control channel on 49877. Every snapshot the runtime publishes becomes an event:
//
//   {"event": "snapshot", "stream": "dashboard", "snapshot": {...}}
//
// Commands: engineCreate, engineInitialize, engineOnboard {"deviceName"}, engineRename
// {"name"}, engineRequestPairing {"deviceId"} (asks a discovered device; the reply carries the
// session id), engineAcceptPairing {"deviceId"} (approves that device's incoming request; the
// reply says whether it was paired), enginePeers (the paired devices with host, port and
// certificate fingerprint), engineCopy {"text"} (the host's clipboard monitor reports the text
// as copied), engineUnpair {"deviceId"}, engineControlLinks (the devices with a control link,
// and whether this host dialed it), engineCreateLinkTicket (the reply's "ticket" is the device-link
// ticket's JSON), engineApproveLink {"ticket", "accountEmail", "accountUserId"} (approves another
// host's ticket as a signed-in phone would; the reply gives the answer's "status" and "body"),
// engineStage {"paths"} (stages files and folders; the reply's "draftIds"), engineSendStaged
// {"draftIds", "deviceId"} (offers the drafts to a paired device; the reply's "transferIds" and
// "lastError"), engineAcceptTransfer {"transferId"} (downloads, verifies and saves an offered
// file; replies once it ended, with the "record" and "lastError"), engineTransfers (the
// "records", the number of "drafts", and the "incomingFolder" of partial downloads with the
// "incomingFiles" below it), engineQuit (disposes the runtime; the reply says whether both ports
// are free again).
//
// The "transfers" snapshot lists its "records" ({"transferId", "direction", "phase", "fileName",
// "fileSizeBytes", "bytesTransferred", "checksumSha256", "savedPath", "failureMessage"}).
//
// The host's clipboard is a stand-in: what the engine writes to it comes as
//
//   {"event": "clipboardWritten", "text": "...", "isSensitive": false}

#include "core/domain/json/json_codec.h"
#include "core/services/dns_sd/dns_sd_backend.h"
#include "core/services/sync_runtime_service.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <vector>

namespace paxlume::testhost {

class EngineDriver {
public:
    using Emit = std::function<void(const Json &)>;
    // `dnsSd` gives the host's DNS-SD backend (refusing outside a test namespace).
    EngineDriver(Emit emit, std::function<std::shared_ptr<DnsSdBackend>()> dnsSd);
    ~EngineDriver();

    static bool handles(const QString &command);
    // Besides the commands above: engineUnpair {"deviceId"} (the reply carries "lastError"),
    // engineControlLinks (replies "openLinks" and, for each connected device, whether this side
    // "dialed" its link); the "pairing" snapshot lists "incomingSessions" and
    // "outgoingSessions" ({"sessionId", "deviceId"} each).
    QCoro::Task<Json> run(QString command, Json arguments);
    // Disposes the runtime if one exists.
    QCoro::Task<void> shutDown();

private:
    QCoro::Task<Json> _create();
    QCoro::Task<Json> _requestPairing(QString deviceId);
    QCoro::Task<Json> _acceptPairing(QString deviceId);
    SyncRuntimeService &_requireRuntime() const;
    class Clipboard;
    void _watchSnapshots();
    QCoro::Task<Json> _unpair(QString deviceId);
    Json _controlLinks() const;
    QCoro::Task<Json> _stage(QStringList paths);
    QCoro::Task<Json> _sendStaged(QStringList draftIds, QString deviceId);
    QCoro::Task<Json> _acceptTransfer(QString transferId);
    Json _transfers() const;

    Emit _emit;
    std::function<std::shared_ptr<DnsSdBackend>()> _dnsSd;
    std::shared_ptr<Clipboard> _clipboard;
    std::unique_ptr<SyncRuntimeService> _runtime;
    SyncEngineFolders _folders;
    std::vector<Subscription> _subscriptions;
};

} // namespace paxlume::testhost
