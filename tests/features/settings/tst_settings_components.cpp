// The settings components in a window: the paired-device row (its name and line, "Unpair" by
// click and by keyboard, its accessible name) over the notifier's rows, and the panel header.

#include "features/settings/fake_settings_repository.h"
#include "support/page_test_harness.h"

#include "features/settings/presentation/settings_notifier.h"

#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

// Shows the settings components in a small inline QML page, with the notifier's paired devices as
// the model, and checks them as a user meets them. The repository's peers become model rows, a row
// turns its peer into a name, a line and an "Unpair" button, and the page collects the ids from
// unpairRequested in `unpaired`. Nothing is unpaired here: the test reads that list and not the
// repository's calls.
class TestSettingsComponents : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void thePairedDeviceRows()
    {
        auto repository = std::make_shared<FakeSettingsRepository>();
        // The first name holds markup to show that it is not interpreted; the first peer takes the
        // default port, the second has its own.
        repository->current.peers = {fixturePeer("p1", "Pixel <b>8</b>", "Android", "192.168.1.20"),
            fixturePeer("p2", "Studio", "Linux", "10.0.0.5", 50000)};
        // Declared before the harness, so it outlives the window whose rows read its model.
        SettingsNotifier notifier(settingsDependencies(repository));

        PageHarness harness;
        QVERIFY(harness.loadData(R"(
Rectangle {
    required property SettingsNotifier settings
    property var unpaired: []
    color: AppTheme.background
    AppCard {
        x: 16; y: 16; width: parent.width - 32
        Column {
            width: parent.width
            spacing: 12
            SettingsPanelHeader {
                width: parent.width
                title: "Trusted devices"
                subtitle: "Devices that can exchange clipboard text and files with this one."
            }
            Repeater {
                model: settings.pairedPeers
                SettingsPairedDeviceRow {
                    required property var row
                    width: parent.width
                    peer: row
                    onUnpairRequested: deviceId => unpaired = unpaired.concat([deviceId])
                }
            }
        }
    }
})",
            {{"settings", QVariant::fromValue(&notifier)}}));

        const auto lines = harness.findAll(QStringLiteral("deviceLine"));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0)->property("text").toString(),
            QStringLiteral("Android \u00B7 192.168.1.20:49876"));
        QCOMPARE(lines.at(1)->property("text").toString(),
            QStringLiteral("Linux \u00B7 10.0.0.5:50000"));
        // find() gives one item, here the name in the first row.
        QCOMPARE(harness.find(QStringLiteral("deviceName"))->property("text").toString(),
            QStringLiteral("Pixel <b>8</b>"));
        // A name comes from another device, so it must be drawn literally, tags included.
        QCOMPARE(harness.find(QStringLiteral("deviceName"))->property("textFormat").toInt(),
            int(Qt::PlainText));

        const auto buttons = harness.findAll(QStringLiteral("unpairButton"));
        QCOMPARE(buttons.size(), 2);
        QCOMPARE(buttons.at(1)->property("text").toString(), QStringLiteral("Unpair"));
        // The visible text is the same in both rows; the accessible name adds the device so that
        // they can be told apart.
        QCOMPARE(PageHarness::accessibleName(buttons.at(1)), QStringLiteral("Unpair Studio"));

        // One click on the first row, then Space and Return on the second, which keeps its focus:
        // p1, p2, p2.
        harness.click(buttons.at(0));
        QVERIFY(harness.tabTo(buttons.at(1)));
        harness.key(Qt::Key_Space);
        harness.key(Qt::Key_Return);
        QCOMPARE(
            harness.root()->property("unpaired").toStringList(), (QStringList {"p1", "p2", "p2"}));
        PAXLUME_VERIFY_PAGE(harness, QStringLiteral("settings-paired-devices"));
    }
};

QTEST_MAIN(TestSettingsComponents)
#include "tst_settings_components.moc"
