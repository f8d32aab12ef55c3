#pragma once

// A ScreenNavigator for tests: records every request and answers it on a later loop turn with
// the result the test scripted (or none: a dismissed sheet or dialog, a cancelled panel).

#include "support/async_test_support.h"

#include "core/presentation/navigation/screen_navigator.h"

#include <QList>
#include <QQueue>

namespace paxlume::test {

class FakeScreenNavigator final : public ScreenNavigator {
public:
    struct Request {
        QString kind; // "sheet", "dialog", "confirm", "files", "folder"
        QUrl source;
        QVariantMap properties;
        ConfirmDialogOptions confirm;
        FilePickerOptions files;
        FolderPickerOptions folder;
    };

    QList<Request> requests;
    // Results handed out in order; when empty: an invalid value, false, no paths, no folder.
    QQueue<QVariant> sheetResults;
    QQueue<QVariant> dialogResults;
    QQueue<bool> confirmResults;
    QQueue<QStringList> fileResults;
    QQueue<std::optional<QString>> folderResults;

    QCoro::Task<QVariant> showSheet(QUrl source, QVariantMap properties) override
    {
        requests.append({QStringLiteral("sheet"), source, properties, {}, {}, {}});
        co_await laterTurn();
        co_return sheetResults.isEmpty() ? QVariant() : sheetResults.dequeue();
    }
    QCoro::Task<QVariant> showDialog(QUrl source, QVariantMap properties) override
    {
        requests.append({QStringLiteral("dialog"), source, properties, {}, {}, {}});
        co_await laterTurn();
        co_return dialogResults.isEmpty() ? QVariant() : dialogResults.dequeue();
    }
    QCoro::Task<bool> confirm(ConfirmDialogOptions options) override
    {
        requests.append({QStringLiteral("confirm"), {}, {}, options, {}, {}});
        co_await laterTurn();
        co_return confirmResults.isEmpty() ? false : confirmResults.dequeue();
    }
    QCoro::Task<QStringList> pickFiles(FilePickerOptions options) override
    {
        requests.append({QStringLiteral("files"), {}, {}, {}, options, {}});
        co_await laterTurn();
        co_return fileResults.isEmpty() ? QStringList() : fileResults.dequeue();
    }
    QCoro::Task<std::optional<QString>> pickFolder(FolderPickerOptions options) override
    {
        requests.append({QStringLiteral("folder"), {}, {}, {}, {}, options});
        co_await laterTurn();
        co_return folderResults.isEmpty() ? std::nullopt : folderResults.dequeue();
    }

    // Nothing is on screen to end.
    QCoro::Task<void> shutdown() override { co_return; }

    QStringList kinds() const
    {
        QStringList result;
        for (const auto &request : requests)
            result.append(request.kind);
        return result;
    }
};

} // namespace paxlume::test
