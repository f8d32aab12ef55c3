// "paxlume/file_ingress" beside the direct-transfer methods: the file picker and the save dialog
// reply when they end, opening and revealing a received file, over a real channel link and, for
// the file manager, a real session bus (dbus-run-session).

#include "channels/messenger.h"
#include "host/file_ingress/file_ingress.h"
#include "support/async_test_support.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

using namespace paxlume;
using namespace paxlume::host;
using paxlume::test::awaitResult;
using paxlume::test::observe;
using paxlume::test::waitDone;

namespace {

// Spelled out here, so the test also pins the channel name that callers use.
const QString kFileIngress = QStringLiteral("paxlume/file_ingress");

// A file manager on the session bus that records what it was asked to show.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    // Grows with each call, so a second ShowItems would show up in a comparison with a one-entry
    // list.
    QStringList shown;

public Q_SLOTS:
    // Exported because it is a public slot. Its parameters give the D-Bus signature "ass", a
    // string list and a string, which a caller has to match.
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        Q_UNUSED(startupId);
        shown += uris;
    }
};

// Types `path` into the dialog's name field and presses its button, as a user would.
void choose(QFileDialog *dialog, const QString &path)
{
    // The object name belongs to Qt's own widget dialog; a native dialog has no such child. A
    // failing QVERIFY leaves only this function, and the calling test goes on.
    auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    QVERIFY(name);
    name->setText(path);
    // Waits until the dialog has taken the typed path over as its selection, so that accept()
    // can't end with an older one.
    QTRY_COMPARE(dialog->selectedFiles(), QStringList({path}));
    // QFileDialog::accept() is protected while QDialog's is public. The call is virtual, so the
    // cast still runs the file dialog's version.
    static_cast<QDialog *>(dialog)->accept();
}

// Puts a FileIngress behind a real channel link and records what it asks of its host. Members
// depend on those above them: queues needs dir, ingress needs queues. The link is destroyed before
// the table its handler uses. The callbacks capture this, so a bed has to stay where it was built.
struct IngressBed {
    // The host callbacks count requests for a window, offer no parent window, and note each path
    // to open while reporting success.
    IngressBed()
        : queues(dir.filePath("data"))
        , ingress(queues, QDBusConnection::sessionBus(),
              FileIngress::Host {
                  [this] { ++windowRequests; },
                  []() -> QWindow * { return nullptr; },
                  [this](const QString &path) {
                      opened.append(path);
                      return true;
                  },
              })
    {
        ingress.addMethods(table);
        link.host().setMethodHandler(kFileIngress,
            [this](MethodCall call, MethodReply reply) { table.dispatch(call, std::move(reply)); });
    }

    QCoro::Task<QVariant> call(const QString &method, const QVariant &arguments = {})
    {
        return link.library().invokeMethod(kFileIngress, method, arguments);
    }

    // The call has to cross the channel before a dialog exists. Gives null after five seconds. An
    // earlier dialog that is still set would be returned at once, so tests that open a second one
    // compare pointers instead.
    QFileDialog *waitForDialog()
    {
        if (!QTest::qWaitFor([this] { return ingress.openDialog() != nullptr; }, 5000))
            return nullptr;
        return ingress.openDialog();
    }

    QTemporaryDir dir;
    PendingShareQueues queues;
    FileIngress ingress;
    MethodTable table;
    ChannelLink link;
    int windowRequests = 0;
    QStringList opened;
};

} // namespace

class TestFileIngress : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void pickingAFileRepliesWithItsEntryWhenTheDialogEnds()
    {
        IngressBed bed;
        const QString path = bed.dir.filePath("photo.png");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Three plain letters and no real image, so "image/png" below has to come from the name's
        // ending, and the size has to be 3.
        file.write("png");
        file.close();

        auto picked = observe(bed.call("pickLocalFile"));
        auto *dialog = bed.waitForDialog();
        QVERIFY(dialog);
        QCOMPARE(bed.windowRequests, 1);
        QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
        // The reply is held back for as long as the dialog is open.
        QVERIFY(!picked->done);
        choose(dialog, path);
        QVERIFY(waitDone(picked));
        const auto entry = picked->value->toMap();
        QCOMPARE(entry.value("sourcePath").toString(), path);
        QCOMPARE(entry.value("relativePath").toString(), "photo.png");
        QCOMPARE(entry.value("mimeType").toString(), "image/png");
        QCOMPARE(entry.value("fileSizeBytes").toLongLong(), 3);
        QVERIFY(!entry.contains("batchId"));

        auto cancelled = observe(bed.call("pickLocalFile"));
        // The old pointer is only compared, never followed, as its dialog has ended.
        QTRY_VERIFY(bed.ingress.openDialog() && bed.ingress.openDialog() != dialog);
        bed.ingress.openDialog()->reject();
        QVERIFY(waitDone(cancelled));
        // Cancelling is a normal reply with null, not an error.
        QVERIFY(cancelled->value->isNull());
    }

    void theSaveDialogProposesPaxlumeByDefault()
    {
        IngressBed bed;
        auto chosen = observe(bed.call("chooseSaveDestination"));
        auto *dialog = bed.waitForDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
        // Without a file name argument the proposal is the bare name "Paxlume" in some folder, so
        // only the end of the path is checked.
        QVERIFY(dialog->selectedFiles().value(0).endsWith("/Paxlume"));
        dialog->reject();
        QVERIFY(waitDone(chosen));
        QVERIFY(chosen->value->isNull());

        auto named
            = observe(bed.call("chooseSaveDestination", QVariantMap {{"fileName", "a.txt"}}));
        QTRY_VERIFY(bed.ingress.openDialog() && bed.ingress.openDialog() != dialog);
        dialog = bed.ingress.openDialog();
        // The file doesn't exist yet, so Qt has no reason to ask about overwriting, which would
        // hold up accept().
        choose(dialog, bed.dir.filePath("a.txt"));
        QVERIFY(waitDone(named));
        QCOMPARE(named->value->toString(), bed.dir.filePath("a.txt"));
    }

    void openingAndRevealing()
    {
        IngressBed bed;
        // An empty and a missing path both answer null and open nothing.
        QVERIFY(awaitResult(bed.call("openSavedFile", QVariantMap {{"savedPath", ""}})).isNull());
        QVERIFY(awaitResult(bed.call("openSavedFile")).isNull());
        QVERIFY(bed.opened.isEmpty());
        awaitResult(bed.call("openSavedFile", QVariantMap {{"savedPath", "/tmp/x.txt"}}));
        QCOMPARE(bed.opened, QStringList({"/tmp/x.txt"}));
        bed.opened.clear();

        // No file manager on the bus: its folder opens.
        const QString saved = bed.dir.filePath("in box/report.pdf");
        QVERIFY(
            awaitResult(bed.call("revealSavedFile", QVariantMap {{"savedPath", saved}})).isNull());
        // The null reply doesn't tell which way was taken, and the folder may open after it, hence
        // the wait. Neither the folder nor the file exists; the path is derived from the text
        // alone.
        QTRY_COMPARE(bed.opened, QStringList({bed.dir.filePath("in box")}));
        bed.opened.clear();

        // A file manager selects the file itself.
        auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "file-manager");
        FakeFileManager fileManager;
        // The object is registered before the name, so whoever finds the name on the bus also
        // finds the object. The separate connection gives the fake its own bus identity, apart
        // from the one the ingress uses.
        QVERIFY(bus.registerObject(
            "/org/freedesktop/FileManager1", &fileManager, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService("org.freedesktop.FileManager1"));
        awaitResult(bed.call("revealSavedFile", QVariantMap {{"savedPath", saved}}));
        QTRY_COMPARE(fileManager.shown, QStringList({QUrl::fromLocalFile(saved).toString()}));
        // The folder is a fallback and must not open as well.
        QVERIFY(bed.opened.isEmpty());
        QVERIFY(awaitResult(bed.call("revealSavedFile")).isNull());
        // Gives the name and the named connection back, both of which would outlive this test
        // within the process.
        bus.unregisterService("org.freedesktop.FileManager1");
        QDBusConnection::disconnectFromBus("file-manager");
    }
};

// QFileDialog is a widget, so this needs the QApplication that the guiless variant doesn't create.
QTEST_MAIN(TestFileIngress)
#include "tst_file_ingress.moc"
