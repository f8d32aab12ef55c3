// The engine's host interfaces over the channel bridges: calls reach the host's channels, host
// events reach the engine's streams, and the lifecycle is the GUI application's.

#include "support/async_test_support.h"
#include "support/fake_host.h"

#include "core/services/host/channel_host_interfaces.h"

#include <QGuiApplication>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

class TestChannelHostInterfaces : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { runPostedWork(); }

    void callsReachTheHostChannels()
    {
        FakeHost host;
        host.answerValue(QStringLiteral("paxlume/clipboard"), QStringLiteral("startMonitoring"));
        host.answerValue(
            QStringLiteral("paxlume/notifications"), QStringLiteral("requestPermission"), true);
        const HostInterfaces interfaces
            = channelHostInterfaces(ChannelBridges::over(host.library()));

        awaitResult(interfaces.clipboard->startMonitoring());
        QCOMPARE(host.calls(QStringLiteral("paxlume/clipboard"), QStringLiteral("startMonitoring"))
                     .size(),
            1);
        QVERIFY(awaitResult(interfaces.notifications->requestPermission()));
        // No file-ingress channel: the queue is empty, and the native downloader is there.
        QVERIFY(awaitResult(interfaces.fileIngress->consumePendingShares()).isEmpty());
        QVERIFY(interfaces.fileIngress->nativeDownloader());
    }

    void hostEventsReachTheStreams()
    {
        FakeHost host;
        host.provideEvents(QStringLiteral("paxlume/notification_actions"));
        host.provideEvents(QStringLiteral("paxlume/network_events"));
        const HostInterfaces interfaces
            = channelHostInterfaces(ChannelBridges::over(host.library()));
        QList<ServiceAction> actions;
        int networkChanges = 0;
        const Subscription actionListener = interfaces.notifications->actions().listen(
            [&actions](const ServiceAction &action) { actions.append(action); });
        const Subscription networkListener = interfaces.networkChanges->changes().listen(
            [&networkChanges](const Unit &) { ++networkChanges; });
        QTRY_VERIFY(host.isListening(QStringLiteral("paxlume/notification_actions")));
        QTRY_VERIFY(host.isListening(QStringLiteral("paxlume/network_events")));

        host.emitEvent(QStringLiteral("paxlume/notification_actions"),
            QVariantMap {{QStringLiteral("action"), QStringLiteral("ACCEPT_PAIRING")},
                {QStringLiteral("params"),
                    QVariantMap {{QStringLiteral("sessionId"), QStringLiteral("s-1")}}}});
        host.emitEvent(QStringLiteral("paxlume/network_events"), QStringLiteral("wifi"));
        QTRY_COMPARE(actions.size(), 1);
        QCOMPARE(actions.first().action, QStringLiteral("ACCEPT_PAIRING"));
        QCOMPARE(actions.first().params.value(QStringLiteral("sessionId")).toString(),
            QStringLiteral("s-1"));
        QTRY_COMPARE(networkChanges, 1);
    }

    void lifecycleIsTheGuiApplications()
    {
        const HostInterfaces interfaces
            = channelHostInterfaces(ChannelBridges::over(FakeHost().library()));
        const auto state = interfaces.lifecycle->currentState();
        QVERIFY(state);
        QCOMPARE(*state == AppLifecycleState::resumed,
            QGuiApplication::applicationState() == Qt::ApplicationActive);
    }
};

QTEST_MAIN(TestChannelHostInterfaces)
#include "tst_channel_host_interfaces.moc"
