/*
 * Answers the file ingress methods of the channel: hands over queued shares, runs a file picker or
 * a save dialog, and opens or shows a received file. addMethods() binds each method to a handler;
 * the two dialog handlers build on _newDialog() and hold the MethodReply until the dialog
 * finishes, while the others reply before they return. A cancelled dialog is a success without a
 * value. The handlers capture this object, so it must outlive their use in the table.
 */
#include "host/file_ingress/file_ingress.h"

#include "channels/argument_reader.h"
#include "contract/host_channels.h"
#include "host/host_log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include <memory>

namespace paxlume::host {

namespace {

// Also the interface name in revealSavedFile(), since ShowItems belongs to an interface named like
// its service.
const QString kFileManagerService = QStringLiteral("org.freedesktop.FileManager1");
const QString kFileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");

} // namespace

FileIngress::FileIngress(
    PendingShareQueues &queues, QDBusConnection bus, Host host, QObject *parent)
    : QObject(parent)
    , _queues(queues)
    , _bus(std::move(bus))
    , _host(std::move(host))
{
}

FileIngress::~FileIngress()
{
    // An open dialog goes with us; its reply is then broken, never left waiting.
    delete _dialog.data();
}

void FileIngress::addMethods(MethodTable &table)
{
    table.add(
        file_ingress_channel::kConsumePendingShares, [this](const QVariant &, MethodReply reply) {
            reply.success(_queues.consumePendingManifestPayloads(PendingShareQueues::kShares));
        });
    table.add(file_ingress_channel::kConsumePendingShareDispatches,
        [this](const QVariant &, MethodReply reply) {
            reply.success(_queues.consumePendingManifestPayloads(PendingShareQueues::kDispatches));
        });
    table.add(file_ingress_channel::kPickLocalFile,
        [this](const QVariant &, MethodReply reply) { _pickLocalFile(std::move(reply)); });
    table.add(file_ingress_channel::kChooseSaveDestination,
        [this](const QVariant &arguments, MethodReply reply) {
            _chooseSaveDestination(ArgumentReader(arguments)
                                       .string(file_ingress_channel::kFileName)
                                       .value_or(QStringLiteral("Paxlume")),
                std::move(reply));
        });
    // An absent or empty path opens nothing and still gets a success reply; the result of openPath
    // is not passed on.
    table.add(
        file_ingress_channel::kOpenSavedFile, [this](const QVariant &arguments, MethodReply reply) {
            const auto path = ArgumentReader(arguments)
                                  .string(file_ingress_channel::kSavedPath)
                                  .value_or(QString());
            if (!path.isEmpty())
                _host.openPath(path);
            reply.success();
        });
    table.add(file_ingress_channel::kRevealSavedFile,
        [this](const QVariant &arguments, MethodReply reply) {
            const auto path = ArgumentReader(arguments)
                                  .string(file_ingress_channel::kSavedPath)
                                  .value_or(QString());
            if (!path.isEmpty())
                revealSavedFile(path);
            reply.success();
        });
}

QFileDialog *FileIngress::_newDialog()
{
    // Asked first, so that mainWindow() below can already find a visible window; without one the
    // dialog gets no transient parent.
    _host.requestMainWindow();
    auto *dialog = new QFileDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->winId(); // gives the dialog its QWindow, to set its transient parent
    if (auto *window = _host.mainWindow(); window && window->isVisible())
        dialog->windowHandle()->setTransientParent(window);
    // WA_DeleteOnClose deletes the dialog by itself; the QPointer then turns null, so the
    // destructor does not delete it a second time.
    _dialog = dialog;
    return dialog;
}

void FileIngress::_pickLocalFile(MethodReply reply)
{
    auto *dialog = _newDialog();
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // No button to create folders.
    dialog->setOption(QFileDialog::ReadOnly, true);
    auto shared = std::make_shared<MethodReply>(std::move(reply));
    // The dialog is also the context object: deleting it ends the connection and frees the lambda
    // together with its hold on the reply.
    connect(dialog, &QFileDialog::finished, dialog, [dialog, shared](int result) {
        const auto files = dialog->selectedFiles();
        if (result != QDialog::Accepted || files.isEmpty()) {
            shared->success();
            return;
        }
        // The file goes through the same manifest code as a file-manager selection, so the reply
        // has the shape of a queue entry without batchId and targetDeviceId. A file that can no
        // longer be read gives an empty success.
        const auto outcome = finderShareManifests({QUrl::fromLocalFile(files.first())});
        if (!outcome.ok() || outcome.value().isEmpty()) {
            shared->success();
            return;
        }
        shared->success(outcome.value().first().payload());
    });
    dialog->open();
}

void FileIngress::_chooseSaveDestination(const QString &fileName, MethodReply reply)
{
    auto *dialog = _newDialog();
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
    dialog->selectFile(fileName);
    auto shared = std::make_shared<MethodReply>(std::move(reply));
    connect(dialog, &QFileDialog::finished, dialog, [dialog, shared](int result) {
        const auto files = dialog->selectedFiles();
        if (result != QDialog::Accepted || files.isEmpty()) {
            shared->success();
            return;
        }
        // Just the chosen path: nothing is created or written here.
        shared->success(files.first());
    });
    dialog->open();
}

void FileIngress::revealSavedFile(const QString &path)
{
    auto message = QDBusMessage::createMethodCall(
        kFileManagerService, kFileManagerPath, kFileManagerService, QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and then a startup id, in this order and with these types.
    message << QStringList {QUrl::fromLocalFile(path).toString()} << QString();
    // Asynchronous, so a slow file manager does not hold up the event loop. As a child of this
    // object, the watcher cannot call back after it is gone.
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(message), this);
    // For /home/a/x.pdf this is /home/a, the folder opened when the call fails.
    const QString folder = QFileInfo(path).absolutePath();
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, folder](QDBusPendingCallWatcher *call) {
            call->deleteLater();
            if (!call->isError())
                return;
            qCDebug(lcHost) << "Paxlume found no file manager to select the file; opening its "
                               "folder.";
            _host.openPath(folder);
        });
}

} // namespace paxlume::host
