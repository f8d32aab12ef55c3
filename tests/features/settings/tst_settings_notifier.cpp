// The settings state and its notifier over a fake repository and a fake login item: the state
// taken field for field, every snapshot published, the pause and start-at-login changes with
// their texts, the forwards, and the list of paired devices.

#include "features/settings/fake_settings_repository.h"
#include "support/engine_test_bed.h"
#include "support/fake_host.h"

#include "app/services/startup_service.h"
#include "core/presentation/providers/app_providers.h"
#include "core/services/sync_runtime_service.h"

#include "features/settings/presentation/settings_notifier.h"
#include "features/settings/presentation/settings_texts.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// Checks the settings state and its notifier from plain conversion up to the provider over a real
// runtime. Most tests use a Fixture: the notifier sits on a fake repository that records commands
// and publishes snapshots, and on a fake login item that records what it was asked. A command's
// result is awaited directly, while state changes come back through the snapshot stream on a later
// loop turn and are therefore waited for. The last test swaps both fakes for the engine and a host
// channel.
struct Fixture {
    std::shared_ptr<FakeSettingsRepository> repository = std::make_shared<FakeSettingsRepository>();
    // The host's login item: its answer, and what it was asked.
    bool loginItemAccepts = true;
    // Recorded in the order asked, before the answer is given, so refused requests are listed too.
    QList<bool> loginItemRequests;
    std::unique_ptr<SettingsNotifier> notifier;

    // The repository is filled before the notifier is built on it, so the notifier starts from
    // this device and its one paired phone.
    Fixture()
    {
        repository->current.identity.deviceId = QStringLiteral("local");
        repository->current.identity.displayName = QStringLiteral("Studio");
        repository->current.identity.platform = QStringLiteral("Linux");
        repository->current.peers = {fixturePeer("p1", "Phone", "Android")};
        SettingsNotifier::Dependencies dependencies = settingsDependencies(repository);
        // The lambda is not a coroutine itself; it hands back the task of a static function. It
        // holds the fixture's address, so a fixture must not be moved or copied once built.
        dependencies.configureLaunchAtStartup
            = [this](bool enabled) -> QCoro::Task<bool> { return answerLoginItem(this, enabled); };
        notifier = std::make_unique<SettingsNotifier>(std::move(dependencies));
    }

    // Takes the fixture as a parameter because a coroutine keeps its parameters across a
    // suspension, whereas captures live in the lambda object.
    static QCoro::Task<bool> answerLoginItem(Fixture *fixture, bool enabled)
    {
        fixture->loginItemRequests << enabled;
        // Answers on a later turn, as a host would, so the notifier has to wait for the result
        // before it stores anything.
        co_await laterTurn();
        co_return fixture->loginItemAccepts;
    }
};

// Device ids in row order, so a comparison checks the order as well as the content.
QStringList keysOf(const KeyedListModel &model)
{
    QStringList keys;
    for (const auto &row : model.rows())
        keys << row.value(QStringLiteral("deviceId")).toString();
    return keys;
}

} // namespace

// Lets QTest carry an optional text as a data column, so that "no text" differs from an empty one.
Q_DECLARE_METATYPE(std::optional<QString>)

class TestSettingsNotifier : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theStateIsTakenFieldForField()
    {
        SettingsSnapshot snapshot;
        snapshot.identity.deviceId = QStringLiteral("local");
        snapshot.identity.displayName = QStringLiteral("Studio");
        snapshot.paused = true;
        snapshot.settings.startAtLogin = true;
        snapshot.settings.autoApproveDownloadsEnabled = true;
        snapshot.settings.incomingDownloadDirectory = QStringLiteral("/home/me/In");
        // The ids are out of alphabetical order on purpose: the state must keep the snapshot's
        // order and not sort.
        snapshot.peers = {fixturePeer("b", "B", "Android"), fixturePeer("a", "A", "Linux")};
        snapshot.lastError = QStringLiteral("The network could not be started.");
        const SettingsState state = SettingsState::fromSnapshot(snapshot);
        QCOMPARE(state.identity.displayName, QStringLiteral("Studio"));
        QVERIFY(state.paused && state.settings.startAtLogin
            && state.settings.autoApproveDownloadsEnabled);
        QCOMPARE(state.settings.incomingDownloadDirectory, std::optional<QString>("/home/me/In"));
        QCOMPARE(state.peers.size(), 2);
        QCOMPARE(state.peers.at(0).identity.deviceId, QStringLiteral("b"));
    }

    void hasPairedDesktop_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<bool>("desktop");
        // The platform is a label sent by the other device, so spaces around it must not change
        // the answer.
        QTest::newRow("MacOS with spaces") << " MacOS " << true;
        QTest::newRow("Linux") << "Linux" << true;
        QTest::newRow("Android") << "Android" << false;
    }

    void hasPairedDesktop()
    {
        QFETCH(QString, platform);
        QFETCH(bool, desktop);
        SettingsState state;
        state.peers = {fixturePeer("p", "P", platform)};
        QCOMPARE(state.hasPairedDesktop(), desktop);
        // With no peers at all the answer is false.
        QVERIFY(!SettingsState().hasPairedDesktop());
    }

    // A platform label holding "%1" is shown as it is, with the port after the host.
    void pairedDeviceLineTakesEachValueOnce()
    {
        // If the values were filled in one after another, the "%1" inside the platform would be
        // replaced by the host. The expected line keeps it and has the host and port in their own
        // place.
        QCOMPARE(pairedDeviceLine(fixturePeer("p", "P", "Linux %1", "10.0.0.5", 50000)),
            QStringLiteral("Linux %1 \u00B7 10.0.0.5:50000"));
    }

    void firstTheCurrentSettingsThenEverySnapshot()
    {
        Fixture fixture;
        // The first state is there without waiting for a published snapshot.
        QCOMPARE(fixture.notifier->deviceName(), QStringLiteral("Studio"));
        QCOMPARE(keysOf(*fixture.notifier->pairedPeers()), QStringList {"p1"});
        // The spy starts after the first state, so it counts just the changes that follow.
        QSignalSpy changed(fixture.notifier.get(), &SettingsNotifier::stateChanged);

        SettingsSnapshot next = fixture.repository->current;
        next.identity.displayName = QStringLiteral("Desk");
        // Put in front of the existing peer, so the new row must come first and p1 must move down.
        next.peers.prepend(fixturePeer("p2", "Laptop", "Linux", "10.0.0.5", 50000));
        fixture.repository->publish(next);
        // The new name and the new peer arrive in one snapshot and give one signal.
        QTRY_COMPARE(changed.count(), 1);
        QCOMPARE(fixture.notifier->deviceName(), QStringLiteral("Desk"));
        QVERIFY(fixture.notifier->state().hasPairedDesktop());
        QCOMPARE(keysOf(*fixture.notifier->pairedPeers()), (QStringList {"p2", "p1"}));
        // Row 0 is now p2; its line and its desktop flag are worked out from the peer.
        const QVariantMap row = fixture.notifier->pairedPeers()->get(0);
        QCOMPARE(row.value("line").toString(), QStringLiteral("Linux \u00B7 10.0.0.5:50000"));
        QCOMPARE(row.value("isDesktop").toBool(), true);

        // After dispose nothing more is taken.
        fixture.notifier->dispose();
        next.identity.displayName = QStringLiteral("Later");
        fixture.repository->publish(next);
        // Lets a delivery that is still queued run. Without this the old name would prove nothing,
        // since publishing takes effect on a later turn anyway.
        QTest::qWait(0);
        QCoreApplication::processEvents();
        QCOMPARE(fixture.notifier->deviceName(), QStringLiteral("Desk"));
    }

    void updatePauseGivesNoneThenThePausedFlagIsPublished()
    {
        Fixture fixture;
        // An empty result means there is no error text to show.
        QCOMPARE(awaitResult(fixture.notifier->updatePause(true)), std::nullopt);
        // The flag does not come from the command's answer but from the snapshot published with
        // it, which may arrive a turn later.
        QTRY_VERIFY(fixture.notifier->paused());
        // The fake writes a bool as a number, so true is recorded as 1.
        QCOMPARE(fixture.repository->calls, QStringList {"setPaused:1"});
    }

    void aRefusedPauseGivesTheLastError_data()
    {
        QTest::addColumn<std::optional<QString>>("lastError");
        QTest::addColumn<std::optional<QString>>("result");
        const QString text = QStringLiteral("Sync pause could not be changed.");
        QTest::newRow("a text") << std::optional(text) << std::optional(text);
        // A text of spaces counts as no text, so the user is not shown an empty message.
        QTest::newRow("blank") << std::optional<QString>(" ") << std::optional<QString>();
        QTest::newRow("none") << std::optional<QString>() << std::optional<QString>();
    }

    void aRefusedPauseGivesTheLastError()
    {
        QFETCH(std::optional<QString>, lastError);
        QFETCH(std::optional<QString>, result);
        Fixture fixture;
        fixture.repository->acceptPause = false;
        // Set after the notifier was built and without publishing, so the text can be returned
        // only if it is read from the repository's current snapshot.
        fixture.repository->current.lastError = lastError;
        QCOMPARE(awaitResult(fixture.notifier->updatePause(true)), result);
        // The fake stores and publishes nothing when it refuses, so the state stays unpaused.
        QVERIFY(!fixture.notifier->paused());
    }

    // `stored` lists the calls expected at the repository. In the two failing rows it is empty and
    // the result carries the text.
    void startAtLogin_data()
    {
        QTest::addColumn<bool>("loginItemAccepts");
        QTest::addColumn<bool>("channelMissing");
        QTest::addColumn<std::optional<QString>>("result");
        QTest::addColumn<QStringList>("stored");
        const auto failed = std::optional<QString>(settings_texts::kStartAtLoginFailed);
        QTest::newRow("accepted: stored")
            << true << false << std::optional<QString>() << QStringList {"setStartAtLogin:1"};
        QTest::newRow("refused: the text, nothing stored")
            << false << false << failed << QStringList {};
        QTest::newRow("no channel: the text, nothing stored")
            << false << true << failed << QStringList {};
    }

    void startAtLogin()
    {
        QFETCH(bool, loginItemAccepts);
        QFETCH(bool, channelMissing);
        QFETCH(std::optional<QString>, result);
        QFETCH(QStringList, stored);
        Fixture fixture;
        // A missing channel reaches the notifier as the login item's false (StartupService).
        fixture.loginItemAccepts = loginItemAccepts && !channelMissing;
        QCOMPARE(awaitResult(fixture.notifier->updateStartAtLogin(true)), result);
        // The login item is asked once in each case, whatever it answers.
        QCOMPARE(fixture.loginItemRequests, QList<bool> {true});
        // The setting is stored after the host's yes and not before, so a refusal leaves no call
        // behind.
        QCOMPARE(fixture.repository->calls, stored);
        // The fake publishes what it stores, so the state turns on exactly when a call is
        // expected.
        QTRY_COMPARE(fixture.notifier->startAtLogin(), !stored.isEmpty());
        // A text and a stored setting exclude each other.
        QCOMPARE(result.has_value(), stored.isEmpty());
    }

    void theForwards()
    {
        Fixture fixture;
        auto &notifier = *fixture.notifier;
        // Each call is awaited before the next one, which fixes the order of the recorded list.
        awaitResult(notifier.setSetting(sync_settings::kAutoApproveDownloads, true));
        awaitResult(notifier.setSetting(
            sync_settings::kIncomingDownloadDirectory, QStringLiteral("/home/me/In")));
        // No folder is a value of its own, recorded as "none", and must not be dropped on the way.
        awaitResult(notifier.setSetting(sync_settings::kIncomingDownloadDirectory, std::nullopt));
        awaitResult(notifier.renameLocalDevice(QStringLiteral("Desk")));
        awaitResult(notifier.unpair(QStringLiteral("p1")));
        awaitResult(notifier.clearHistory());
        awaitResult(notifier.debugClearAllData());
        QCOMPARE(fixture.repository->calls,
            (QStringList {"setAutoApprove:1", "setFolder:/home/me/In", "setFolder:none",
                "rename:Desk", "unpair:p1", "clearHistory", "clearAllData"}));
    }

    // The provider over the real runtime and the host's startup channel: one notifier, its first
    // state the engine's settings, and start at login stored only when the host took it.
    void theProviderOverTheRuntime_data()
    {
        // `host` chooses what the fake host is set up to answer; "missing" matches neither branch
        // below and leaves the channel without an answer.
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("stored");
        QTest::newRow("the host takes it") << "accepts" << true;
        QTest::newRow("the host refuses") << "refuses" << false;
        QTest::newRow("no startup channel") << "missing" << false;
    }

    void theProviderOverTheRuntime()
    {
        QFETCH(QString, host);
        QFETCH(bool, stored);
        EngineTestBed bed;
        // The identity has to be there before the runtime is created, since its name is what the
        // notifier is expected to show first.
        bed.seedIdentity(QStringLiteral("Desk"));
        auto runtime = awaitResult(SyncRuntimeService::create(bed.platform()));
        // Runs after the providers and the fake host are gone and before the test bed is
        // destroyed, also when a check fails.
        const auto disposeRuntime = qScopeGuard([&runtime] { awaitResult(runtime->dispose()); });
        // Starts from a known false, so a true later on can only come from the update under test.
        awaitResult(runtime->engine().setStartAtLogin(false));
        FakeHost fakeHost;
        const QString channel = QStringLiteral("paxlume/startup");
        if (host == QLatin1String("accepts"))
            fakeHost.answerValue(channel, QStringLiteral("setEnabled"), true);
        else if (host == QLatin1String("refuses"))
            fakeHost.answerError(channel, QStringLiteral("setEnabled"),
                QStringLiteral("startup_error"), QStringLiteral("Launch at login failed."));
        AppProviders providers;
        providers.overrideSyncRuntimeService(*runtime);
        // The service is held inside the lambda and works on the fake host's library, so the host
        // is declared before the providers and outlives them.
        providers.overrideLaunchAtStartup(
            [startup = StartupService(fakeHost.library())](
                bool enabled) { return startup.configureLaunchAtStartup(enabled); });

        // Asked for after both overrides are set, so the notifier is built on this runtime and
        // this host.
        SettingsNotifier &notifier = settingsNotifierProvider(providers);
        // Compares addresses: a second request must give the same notifier and not an equal one.
        QCOMPARE(&settingsNotifierProvider(providers), &notifier);
        QCOMPARE(notifier.deviceName(), QStringLiteral("Desk"));
        QTRY_VERIFY(!notifier.startAtLogin());

        const auto text = awaitResult(notifier.updateStartAtLogin(true));
        // The text appears exactly when the host did not take the change, for a refusal and a
        // missing channel alike.
        QCOMPARE(text.has_value(), !stored);
        if (text)
            QCOMPARE(*text, QString::fromUtf8(settings_texts::kStartAtLoginFailed));
        // Checked at the engine first and then at the notifier, which shows that the stored value
        // also made its way back to the state.
        QTRY_COMPARE(runtime->currentSettings().settings.startAtLogin, stored);
        QTRY_COMPARE(notifier.startAtLogin(), stored);
    }
};

QTEST_MAIN(TestSettingsNotifier)
#include "tst_settings_notifier.moc"
