/*
 * Gives callers one small object per action, so they depend on a single operation instead of a
 * whole repository. The shared base stores the repository and the derived classes add only the
 * forwarding call, keeping no other state. Arguments taken by value are moved on, and tasks,
 * streams and results come back as the repository produced them. No input is checked here.
 */
#pragma once

// The use cases of the screens: each holds one repository and forwards one call to it, with the
// same arguments unless its comment says otherwise.

#include "core/domain/repositories/history_repository.h"
#include "core/domain/repositories/onboarding_repository.h"
#include "core/domain/repositories/pairing_repository.h"
#include "core/domain/repositories/settings_repository.h"
#include "core/domain/repositories/sync_repository.h"
#include "core/domain/repositories/transfer_repository.h"

#include <memory>

namespace paxlume {

// Common base that owns a share of the repository. Derived classes inherit its constructor through
// their using declaration, so each is built from just a shared pointer.
template <typename Repository>
class UseCase {
public:
    // The pointer must not be null: repository() dereferences it without a check.
    explicit UseCase(std::shared_ptr<Repository> repository)
        : _repository(std::move(repository))
    {
    }

protected:
    // Returns a non-const reference from a const method, because constness does not pass through
    // the pointer. This is what lets the const call methods below run non-const repository
    // operations such as signing off a change.
    Repository &repository() const { return *_repository; }

private:
    std::shared_ptr<Repository> _repository;
};

// --- Transfers ---
class WatchTransfers : public UseCase<TransferRepository> {
public:
    using UseCase::UseCase;
    // Nothing is cached: every call asks the repository for its stream again.
    Stream<FileTransferSnapshot> call() const { return repository().watchTransfers(); }
};

class StageLocalPaths : public UseCase<TransferRepository> {
public:
    using UseCase::UseCase;
    QCoro::Task<QList<StagedLocalShare>> call(QStringList paths) const
    {
        // A plain return, not a coroutine: the caller awaits the repository's own task, and a
        // failure carried by it surfaces there. The use case adds no ownership to that task, so
        // destroying the use case does not cancel it, but may release the last share of the
        // repository.
        return repository().stageLocalPaths(std::move(paths));
    }
};

class RemoveStagedFile : public UseCase<TransferRepository> {
public:
    using UseCase::UseCase;
    QCoro::Task<void> call(QString draftId) const
    {
        return repository().removeStagedFile(std::move(draftId));
    }
};

class SendStagedFiles : public UseCase<TransferRepository> {
public:
    using UseCase::UseCase;
    QCoro::Task<void> call(QStringList draftIds, QString targetDeviceId) const
    {
        // One call covers a list of drafts but a single target device; an empty list is forwarded
        // too.
        return repository().sendStagedFiles(std::move(draftIds), std::move(targetDeviceId));
    }
};

// The preferred save path is never passed on: the engine saves into the download folder.
class AcceptIncomingFile : public UseCase<TransferRepository> {
public:
    using UseCase::UseCase;
    // The second parameter is unnamed because its value is dropped: passing a path and leaving it
    // out lead to the same repository call.
    QCoro::Task<void> call(QString transferId, std::optional<QString> = std::nullopt) const
    {
        return repository().acceptIncomingFile(std::move(transferId), std::nullopt);
    }
};

class RejectIncomingFile : public UseCase<TransferRepository> {
public:
    using UseCase::UseCase;
    QCoro::Task<void> call(QString transferId) const
    {
        return repository().rejectIncomingFile(std::move(transferId));
    }
};

class CancelIncomingFile : public UseCase<TransferRepository> {
public:
    using UseCase::UseCase;
    QCoro::Task<void> call(QString transferId) const
    {
        return repository().cancelIncomingFile(std::move(transferId));
    }
};

// --- Sync state and clipboard ---
class WatchSyncState : public UseCase<SyncRepository> {
public:
    using UseCase::UseCase;
    Stream<SyncStateSnapshot> call() const { return repository().watchSyncState(); }
};

class SendClipboardText : public UseCase<SyncRepository> {
public:
    using UseCase::UseCase;
    // The defaults exist only here; the repository method requires both flags. They are adjacent
    // and of the same type, so swapping them would still compile.
    QCoro::Task<void> call(QString text, bool isSensitive = false, bool isManual = false) const
    {
        return repository().sendClipboardText(std::move(text), isSensitive, isManual);
    }
};

// --- Onboarding ---
class CompleteOnboarding : public UseCase<OnboardingRepository> {
public:
    using UseCase::UseCase;
    QCoro::Task<void> call(QString deviceName) const
    {
        // The name goes on untouched, including blank or padded text.
        return repository().completeOnboarding(std::move(deviceName));
    }
};

// --- Pairing ---
class RequestPairing : public UseCase<PairingRepository> {
public:
    using UseCase::UseCase;
    QCoro::Task<std::optional<PairingSession>> call(DiscoveredPeer peer) const
    {
        // The result may hold no session, and that case is left to the awaiting caller.
        return repository().requestPairing(std::move(peer));
    }
};

// Groups the answers to a session. Accept and reject go to the methods for incoming sessions,
// cancel to the one for outgoing sessions; the session's direction is not tested here, so the
// caller must pick the matching method.
class ManagePairingSession : public UseCase<PairingRepository> {
public:
    using UseCase::UseCase;
    QCoro::Task<bool> accept(PairingSession session) const
    {
        return repository().acceptIncomingSession(std::move(session));
    }
    QCoro::Task<void> reject(PairingSession session) const
    {
        return repository().rejectIncomingSession(std::move(session));
    }
    QCoro::Task<void> cancel(PairingSession session) const
    {
        return repository().cancelOutgoingSession(std::move(session));
    }
};

// --- Settings ---
class SetPaused : public UseCase<SettingsRepository> {
public:
    using UseCase::UseCase;
    // Unlike the other settings commands here, this one yields a bool, passed through from the
    // repository.
    QCoro::Task<bool> call(bool paused) const { return repository().setPaused(paused); }
};

class SetStartAtLogin : public UseCase<SettingsRepository> {
public:
    using UseCase::UseCase;
    QCoro::Task<void> call(bool enabled) const
    {
        // The descriptor's type selects the bool overload of setSetting, and it carries the key
        // "start_at_login" together with the member, so the two cannot be mismatched here.
        return repository().setSetting(sync_settings::kStartAtLogin, enabled);
    }
};

// Uses the settings repository, since that is where unpair is declared; PairingRepository has no
// such method.
class UnpairPeer : public UseCase<SettingsRepository> {
public:
    using UseCase::UseCase;
    QCoro::Task<void> call(QString deviceId) const
    {
        return repository().unpair(std::move(deviceId));
    }
};

// --- History ---
class SendHistoryEntry : public UseCase<HistoryRepository> {
public:
    using UseCase::UseCase;
    QCoro::Task<void> call(HistoryEntry entry) const
    {
        // The entry is passed whole and by value, not as an id to look up.
        return repository().sendHistoryEntry(std::move(entry));
    }
};

class CopyHistoryEntry : public UseCase<HistoryRepository> {
public:
    using UseCase::UseCase;
    QCoro::Task<void> call(HistoryEntry entry) const
    {
        return repository().copyHistoryEntry(std::move(entry));
    }
};

class GetHistory : public UseCase<HistoryRepository> {
public:
    using UseCase::UseCase;
    // A direct read of the current list, with no task to await and no later updates.
    QList<HistoryEntry> call() const { return repository().currentHistory(); }
};

} // namespace paxlume
