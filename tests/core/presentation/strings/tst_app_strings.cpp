// AppStrings: each section QML reads holds every text of its feature's table under the text's
// name with a lower-case first letter, equal to the constant C++ code uses.

#include "core/presentation/strings/app_strings.h"
#include "features/auth/presentation/auth_texts.h"
#include "features/dashboard/presentation/dashboard_texts.h"
#include "features/history/presentation/history_texts.h"
#include "features/onboarding/presentation/onboarding_texts.h"
#include "features/pairing/presentation/pairing_texts.h"
#include "features/settings/presentation/settings_texts.h"
#include "features/sync/presentation/sync_texts.h"

#include <QTest>

using namespace paxlume;

// Sections are read by property name from a fresh AppStrings in both broad tests. The data-driven
// one compares chosen keys with their C++ constants, while the sweep checks the form of every key
// and text without knowing the expected words. The history test pins what is left out.
class TestAppStrings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sectionsKeyEachTextByItsName_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        // Names the row after its section and key, such as "common.cancel", so a failure points at
        // the text. Section and key are plain ASCII identifiers; the text is decoded as UTF-8
        // because it may hold other characters.
        const auto row = [](const char *section, const char *key, const char *text) {
            QTest::addRow("%s.%s", section, key)
                << QString::fromLatin1(section) << QString::fromLatin1(key)
                << QString::fromUtf8(text);
        };
        // The first and the last row of each table, and a text of several literals.
        row("common", "cancel", common_texts::kCancel);
        row("common", "dragHandle", common_texts::kDragHandle);
        row("sync", "incomingTitle", sync_texts::kIncomingTitle);
        row("sync", "sendNowSubtitle", sync_texts::kSendNowSubtitle);
        row("sync", "pickerClose", sync_texts::kPickerClose);
        row("history", "pendingApprovalTitle", history_texts::kPendingApprovalTitle);
        row("history", "reject", history_texts::kReject);
        row("pairing", "nearbyTitle", pairing_texts::kNearbyTitle);
        row("onboarding", "stepOne", onboarding_texts::kStepOne);
        row("auth", "back", auth_texts::kBack);
        row("settings", "unpair", settings_texts::kUnpair);
        row("dashboard", "syncTitle", dashboard_texts::kSyncTitle);
        row("dashboard", "openToChooseDevice", dashboard_texts::kOpenToChooseDevice);
    }

    void sectionsKeyEachTextByItsName()
    {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, text);
        const AppStrings strings;
        // An unknown section gives an invalid value and so an empty map, and a missing key gives
        // an empty string. Both then show up as a mismatch with the expected text and need no
        // check of their own.
        const QVariantMap map = strings.property(section.toLatin1().constData()).toMap();
        QCOMPARE(map.value(key).toString(), text);
    }

    // Texts only C++ formats into sentences stay out of the section QML reads.
    void historyKeepsItsCodeOnlyTextsOutOfQml()
    {
        const AppStrings strings;
        QVERIFY(!strings.history().contains(QStringLiteral("kindClipboard")));
        // The absence check alone would also pass on an empty section. The exact count rules that
        // out and catches other texts that slip in, so it has to change whenever a history text
        // for QML is added or removed.
        QCOMPARE(strings.history().size(), 8);
    }

    // The section list is written by hand, so a new section is covered only once its name is added
    // here.
    void everyKeyStartsLowerCaseAndEveryTextIsNonEmpty()
    {
        const AppStrings strings;
        for (const char *section : {"common", "sync", "history", "pairing", "onboarding", "auth",
                 "settings", "dashboard"}) {
            const QVariantMap map = strings.property(section).toMap();
            // An empty map would skip the loop below and pass unnoticed, as would a misspelt
            // section name.
            QVERIFY2(!map.isEmpty(), section);
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                // isLower is false for digits and underscores as well as capitals, so a key has to
                // begin with a lower-case letter.
                QVERIFY2(it.key().front().isLower(), qPrintable(it.key()));
                QVERIFY2(!it.value().toString().isEmpty(), qPrintable(it.key()));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestAppStrings)
#include "tst_app_strings.moc"
