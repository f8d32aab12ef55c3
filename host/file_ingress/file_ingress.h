#pragma once

// The host's side of "paxlume/file_ingress" beside the direct-transfer methods: the two queue
// reads, a file picker and a save dialog (both non-modal, replying when they end), and opening or
// revealing a received file.

#include "host/channel_registry.h"
#include "host/file_ingress/pending_share_queue.h"

#include <QDBusConnection>
#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <QWindow>

#include <functional>

namespace paxlume::host {

class FileIngress : public QObject {
    Q_OBJECT

public:
    struct Host {
        // requestMainWindowPresentation.
        std::function<void()> requestMainWindow;
        // The main window, the dialogs' transient parent while it is shown.
        std::function<QWindow *()> mainWindow;
        // Opens a file or folder with its default application (FileOpener::openSavedFile).
        std::function<bool(const QString &path)> openPath;
    };

    FileIngress(
        PendingShareQueues &queues, QDBusConnection bus, Host host, QObject *parent = nullptr);
    ~FileIngress() override;

    void addMethods(MethodTable &table);

    // The dialog of a "pickLocalFile" or "chooseSaveDestination" still open, for tests.
    QFileDialog *openDialog() const { return _dialog; }

    // Selects the file in a file-manager window (org.freedesktop.FileManager1), or opens its
    // folder when no file manager answers.
    void revealSavedFile(const QString &path);

private:
    void _pickLocalFile(MethodReply reply);
    void _chooseSaveDestination(const QString &fileName, MethodReply reply);
    QFileDialog *_newDialog();

    PendingShareQueues &_queues;
    QDBusConnection _bus;
    Host _host;
    QPointer<QFileDialog> _dialog;
};

} // namespace paxlume::host
