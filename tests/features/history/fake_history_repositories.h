/*
 * Stands in for the engine's history and transfers, so a test can set values, push updates and
 * read back which commands ran in what order. Reads answer from `current`, while watchers hear
 * only what a test adds to the broadcaster; the two are not linked, so setting one does not change
 * the other. The history commands record only their start. The three commands for incoming files
 * share one coroutine that records both ends and can fail in between.
 */
#pragma once

// Recording fakes of the repositories the history section uses. Every command is written to
// `calls` when it starts ("accept:<id>") and when it ends ("accepted:<id>"); the end comes on a
// later loop turn, as the engine's would. A command for `failingId` throws there.

#include "core/domain/repositories/history_repository.h"
#include "core/domain/repositories/transfer_repository.h"
#include "support/async_test_support.h"

#include <QStringList>

#include <stdexcept>

namespace paxlume::test {

class FakeHistoryRepository final : public HistoryRepository {
public:
    Broadcaster<QList<HistoryEntry>> history;
    QList<HistoryEntry> current;
    QStringList calls;

    Stream<QList<HistoryEntry>> watchHistory() const override { return history.stream(); }
    QList<HistoryEntry> currentHistory() const override { return current; }
    // Writes the id and the whole text, as in "send:e2:hi", so a text that was cut on the way
    // shows up in `calls`.
    QCoro::Task<void> sendHistoryEntry(HistoryEntry entry) override
    {
        calls << QStringLiteral("send:") + entry.eventId + QLatin1Char(':') + entry.text;
        co_await laterTurn();
    }
    QCoro::Task<void> copyHistoryEntry(HistoryEntry entry) override
    {
        calls << QStringLiteral("copy:") + entry.eventId + QLatin1Char(':') + entry.text;
        co_await laterTurn();
    }
    QCoro::Task<void> clearHistory() override
    {
        calls << QStringLiteral("clear");
        co_await laterTurn();
    }
};

class FakeTransferRepository final : public TransferRepository {
public:
    Broadcaster<FileTransferSnapshot> transfers;
    FileTransferSnapshot current;
    QStringList calls;
    QString failingId;

    Stream<FileTransferSnapshot> watchTransfers() const override { return transfers.stream(); }
    FileTransferSnapshot currentTransfers() const override { return current; }
    // Not a coroutine, as it awaits nothing: the exception leaves the call itself and not a
    // returned task.
    QCoro::Task<QList<StagedLocalShare>> stageLocalPaths(QStringList) override
    {
        throw std::logic_error("not used by the history section");
    }
    QCoro::Task<void> removeStagedFile(QString) override
    {
        throw std::logic_error("not used by the history section");
    }
    QCoro::Task<void> sendStagedFiles(QStringList, QString) override
    {
        throw std::logic_error("not used by the history section");
    }
    // An extra line is written when a path is given, so a test that compares the full list of
    // calls also proves that none was passed.
    QCoro::Task<void> acceptIncomingFile(
        QString transferId, std::optional<QString> preferredSavePath) override
    {
        if (preferredSavePath)
            calls << QStringLiteral("accept with a path");
        return _command(QStringLiteral("accept"), std::move(transferId));
    }
    QCoro::Task<void> rejectIncomingFile(QString transferId) override
    {
        return _command(QStringLiteral("reject"), std::move(transferId));
    }
    QCoro::Task<void> cancelIncomingFile(QString transferId) override
    {
        return _command(QStringLiteral("cancel"), std::move(transferId));
    }

private:
    // Both strings are taken by value, so they live in the coroutine's frame across the wait.
    QCoro::Task<void> _command(QString verb, QString transferId)
    {
        calls << verb + QLatin1Char(':') + transferId;
        co_await laterTurn();
        // Thrown after the wait, so the failure reaches whoever awaits the task. The start line
        // stays in `calls` and the "ed:" line is missing.
        if (transferId == failingId)
            throw std::runtime_error("The engine refused the command.");
        calls << verb + QStringLiteral("ed:") + transferId;
    }
};

} // namespace paxlume::test
