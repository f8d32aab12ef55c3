// The real host program's delegate running the real application library, quit by a real
// SIGTERM: the host asks the library for its ordered quit, the engine shuts down with its stores
// flushed, and only then is the host asked to terminate. What the engine wrote just before the
// signal (a clipboard text queued for a paired device that is offline, a transfer record) is in
// the database when the application starts again. A dialog left open ends with the quit, so
// nothing stays suspended waiting for it when the loop stops.

#include "support/app_harness.h"
#include "support/quick_item_search.h"

#include "app/services/app_tray_service.h"
#include "core/presentation/navigation/screen_navigator.h"
#include "core/services/runtime_database.h"
#include "core/services/storage_service.h"
#include "core/services/stores/preferences_store.h"
#include "core/services/stores/secret_service_store.h"
#include "core/services/sync_engine_service.h"
#include "core/services/sync_runtime_service.h"
#include "host/clipboard_monitor.h"
#include "host/host_application.h"
#include "host/host_delegate.h"
#include "host/network_monitor.h"

#include <QClipboard>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>

using namespace paxlume;
using namespace paxlume::test;

namespace {

constexpr int kStartTimeoutMs = 60'000;
const QString kOfflinePeer = QStringLiteral("offline-peer");

class SilentReachability final : public host::ReachabilitySource {
public:
    void start() override { }
};

QCoro::Task<std::unique_ptr<StorageService>> openStorage()
{
    std::unique_ptr<SecureStore> secrets = co_await SecretServiceStore::connect();
    std::unique_ptr<RuntimeDatabase> database = RuntimeDatabase::create();
    auto storage = co_await StorageService::create(std::move(database), std::move(secrets));
    co_return storage;
}

// A paired device that listens nowhere (a port nothing is bound to, on loopback).
PairedPeer offlinePeer()
{
    PairedPeer peer;
    peer.identity.deviceId = kOfflinePeer;
    peer.identity.displayName = QStringLiteral("Offline");
    peer.identity.platform = QStringLiteral("Linux");
    peer.identity.certFingerprint = QString(64, u'a');
    peer.host = QStringLiteral("127.0.0.1");
    peer.port = freePortPair();
    peer.token = QStringLiteral("pair-token-of-the-offline-peer-x");
    peer.pairedAtMs = 1;
    peer.updatedAtMs = 1;
    return peer;
}

// The host delegate with the application library in its window, as main() runs them.
struct Program {
    Program()
    {
        host::HostDelegate::Options options;
        // As QCoreApplication::exit: whatever the loop still held never runs.
        options.terminate = [this] {
            ++terminations;
            loop.exit(0);
        };
        options.trayIconPaths = QStringList();
        options.reachabilitySource = [] { return std::make_unique<SilentReachability>(); };
        delegate = std::make_unique<host::HostDelegate>(std::move(options));
        QObject::connect(&terminationSignals, &host::TerminationSignals::received, delegate.get(),
            [this] { delegate->requestQuit(host::QuitReason::signal); });
        delegate->launch([this](Messenger messenger, QQuickView &view) {
            AppStartOptions start;
            start.crashReporter = std::make_shared<RecordingCrashReporter>();
            start.adjustPlatform = [dnsSd = dnsSd](SyncEnginePlatform &platform) {
                platform.apiPort = freePortPair();
                platform.dnsSd = dnsSd;
            };
            start.makeTrayFacility = [tray = tray] { return tray; };
            start.exitProcess = [this](int status) { exitStatus = status; };
            auto application = std::make_unique<PaxlumeApplication>(messenger, view, start);
            app = application.get();
            application->start();
            return application;
        });
    }

    bool waitRunning() const
    {
        return QTest::qWaitFor(
            [this] {
                return app->hasFailed()
                    || (app->runtime() && app->runtime()->engine().isRuntimeStarted());
            },
            kStartTimeoutMs);
    }

    QEventLoop loop;
    host::TerminationSignals terminationSignals;
    std::shared_ptr<FakeDnsSdBackend> dnsSd = std::make_shared<FakeDnsSdBackend>();
    std::shared_ptr<HarnessTray> tray = std::make_shared<HarnessTray>();
    std::unique_ptr<host::HostDelegate> delegate;
    PaxlumeApplication *app = nullptr;
    int terminations = 0;
    std::optional<int> exitStatus;
};

} // namespace

class TestOrderedQuit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(_home.isValid());
        qputenv("HOME", _home.path().toUtf8());
    }

    void whatWasWrittenBeforeSigtermIsThereAfterARestart()
    {
        {
            auto storage = awaitResult(openStorage());
            awaitResult(storage->saveOnboarded());
            awaitResult(storage->savePeers({offlinePeer()}));
            awaitResult(storage->dispose());
        }
        const QString file = QDir(_home.path()).filePath(QStringLiteral("photo.jpg"));
        {
            QFile photo(file);
            QVERIFY(photo.open(QIODevice::WriteOnly));
            photo.write(QByteArray(4096, 'x'));
        }

        QString transferDraft;
        {
            Program program;
            QVERIFY(program.waitRunning());
            QVERIFY(!program.app->hasFailed());
            SyncEngineService &engine = program.app->runtime()->engine();
            QCOMPARE(engine.peers().size(), 1);

            // Copied on this computer while the paired device is away: the host's clipboard
            // monitor hands it to the engine, which queues it for that device.
            QTRY_VERIFY_WITH_TIMEOUT(program.delegate->clipboard().isPolling(), kStartTimeoutMs);
            QGuiApplication::clipboard()->setText(QStringLiteral("queued while the peer is away"));
            QTRY_VERIFY_WITH_TIMEOUT(program.app->runtime()->currentSyncState().pendingEvent
                    && program.app->runtime()->currentSyncState().pendingEvent->text
                        == u"queued while the peer is away",
                kStartTimeoutMs);
            const QList<StagedLocalShare> drafts = awaitResult(engine.stageLocalPaths({file}));
            QCOMPARE(drafts.size(), 1);
            transferDraft = drafts.first().draftId;

            // The offer starts, and the signal comes in the same turn.
            auto offer = observe(engine.sendStagedFile(transferDraft, kOfflinePeer));
            QCOMPARE(::raise(SIGTERM), 0);

            // The program's loop runs until the host terminates (bounded).
            QTimer::singleShot(
                kStartTimeoutMs, &program.loop, [&program] { program.loop.exit(1); });
            QCOMPARE(program.loop.exec(), 0);
            QCOMPARE(program.terminations, 1);
            QVERIFY(program.delegate->isQuitRequested());
            QVERIFY(program.app->tray()->isQuitting());
            QVERIFY(engine.isStopping());
            QVERIFY(!program.exitStatus);
        }

        auto storage = awaitResult(openStorage());
        const auto pending = awaitResult(storage->readPendingEvent());
        QVERIFY(pending);
        QCOMPARE(pending->text, QStringLiteral("queued while the peer is away"));
        const QList<FileTransferRecord> transfers = awaitResult(storage->readTransfers());
        QCOMPARE(transfers.size(), 1);
        QCOMPARE(transfers.first().fileName, QStringLiteral("photo.jpg"));
        QCOMPARE(transfers.first().targetDeviceId, kOfflinePeer);
        awaitResult(storage->dispose());
    }

    void aDialogLeftOpenEndsWithTheQuit()
    {
        Program program;
        QVERIFY(program.waitRunning());
        QVERIFY(!program.app->hasFailed());
        QQuickItem *root = program.app->rootItem();
        QVERIFY(root);
        ScreenNavigator *screens = ScreenNavigator::of(qmlEngine(root));
        QVERIFY(screens);
        ConfirmDialogOptions question;
        question.title = QStringLiteral("Unpair this device?");
        question.confirmLabel = QStringLiteral("Unpair");
        auto answer = observe(screens->confirm(question));
        QTRY_VERIFY(findItem(root->window()->contentItem(), QStringLiteral("confirmButton")));

        QCOMPARE(::raise(SIGTERM), 0);
        QTimer::singleShot(kStartTimeoutMs, &program.loop, [&program] { program.loop.exit(1); });
        QCOMPARE(program.loop.exec(), 0);
        QCOMPARE(program.terminations, 1);
        // Ended as a dismissal before the host was asked to terminate.
        QVERIFY(answer->done);
        QCOMPARE(*answer->value, false);
    }

private:
    QTemporaryDir _home;
};

QTEST_MAIN(TestOrderedQuit)
#include "tst_ordered_quit.moc"
