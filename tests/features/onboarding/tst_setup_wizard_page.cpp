// The setup wizard in a window over a fake repository: the preview follows the typed name
// (trimmed, or "This desktop"), Enter only ends the edit, "Back" keeps the text, the name reaches
// the engine as typed, every press of "Finish setup" is a call, and a failed finish stays on the
// second page. Saves previews of both pages.

#include "features/onboarding/fake_onboarding_repository.h"

#include "features/onboarding/presentation/onboarding_notifier.h"
#include "features/onboarding/presentation/onboarding_texts.h"
#include "support/page_test_harness.h"

#include <QSignalSpy>
#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace {

// Puts the real wizard page into a window over a real notifier and a fake repository, and drives
// it with keys and clicks. A test may change the fake first, then calls load(), types or clicks,
// and reads the page's properties and the names that the fake recorded. The two pages slide, so a
// test waits for inPlace() before it clicks a button on the page that comes in.
struct Fixture {
    std::shared_ptr<FakeOnboardingRepository> repository
        = std::make_shared<FakeOnboardingRepository>();
    std::unique_ptr<OnboardingNotifier> notifier;
    // Declared last and so destroyed first: the page goes while the notifier, which it holds as a
    // plain pointer, still exists.
    PageHarness harness;

    Fixture()
    {
        // The root view replaces the wizard when the flag flips; here it stays.
        repository->publishOnCompletion = false;
        notifier = std::make_unique<OnboardingNotifier>(
            repository, std::make_shared<CompleteOnboarding>(repository));
    }

    bool load()
    {
        return harness.load(QStringLiteral("features/onboarding/presentation/SetupWizardPage.qml"),
            {{"onboarding", QVariant::fromValue(notifier.get())}});
    }

    int page() const { return harness.root()->property("currentPage").toInt(); }
    QString preview() const { return harness.find("previewName")->property("text").toString(); }

    // The page that holds the item has slid fully into place.
    bool inPlace(const char *objectName)
    {
        // Only "finishButton" is looked for on the second page; any other name counts as an item
        // of the first.
        const bool onTour = qstrcmp(objectName, "finishButton") == 0;
        QQuickItem *panel
            = harness.find(onTour ? QStringLiteral("tourPanel") : QStringLiteral("setupPanel"));
        // The page number alone isn't enough, as it can change while the panel is still moving.
        // The panel's left edge must also lie within half a pixel of the window's, or a click
        // could miss its button.
        return panel && qAbs(panel->mapToScene(QPointF(0, 0)).x()) < 0.5
            && page() == (onTour ? 1 : 0);
    }

    void type(const QString &text)
    {
        QQuickItem *field = harness.find("deviceNameField");
        // Keys go to the window, which hands them to the item with focus, so the field must have
        // it first.
        field->forceActiveFocus();
        // toLatin1() gives 0 for a character outside Latin-1, so this helper can type Latin-1 text
        // only.
        for (const QChar character : text)
            QTest::keyClick(&harness.view(), character.toLatin1());
    }
};

} // namespace

class TestSetupWizardPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void thePreviewShowsTheTrimmedName_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("preview");
        const QString thisDesktop = QString::fromUtf8(onboarding_texts::kThisDesktop);
        QTest::newRow("empty") << QString() << thisDesktop;
        // Two blanks trim to nothing, so the preview falls back just as it does for an empty
        // field.
        QTest::newRow("blank") << QStringLiteral("  ") << thisDesktop;
        QTest::newRow("blanks around") << QStringLiteral("  Desk  ") << QStringLiteral("Desk");
    }

    void thePreviewShowsTheTrimmedName()
    {
        QFETCH(QString, typed);
        QFETCH(QString, preview);
        Fixture fixture;
        QVERIFY(fixture.load());
        fixture.type(typed);
        QCOMPARE(fixture.preview(), preview);
        // Trimming is for the preview alone: after "  Desk  " the preview reads "Desk" while
        // deviceName keeps all eight characters.
        QCOMPARE(fixture.harness.root()->property("deviceName").toString(), typed);
    }

    void enterOnlyEndsTheEdit()
    {
        Fixture fixture;
        QVERIFY(fixture.load());
        fixture.type(QStringLiteral("Desk"));
        QQuickItem *field = fixture.harness.find("deviceNameField");
        QVERIFY(field->hasActiveFocus());
        fixture.harness.key(Qt::Key_Return);
        QVERIFY(!field->hasActiveFocus());
        // Return took the focus away but neither moved to the second page nor finished the setup.
        QCOMPARE(fixture.page(), 0);
        QVERIFY(fixture.repository->names.isEmpty());
    }

    void theNameReachesTheEngineAsTypedAndBackKeepsIt()
    {
        Fixture fixture;
        QVERIFY(fixture.load());
        fixture.type(QStringLiteral("  Desk  "));
        PAXLUME_VERIFY_PAGE(fixture.harness, "setup-wizard-name");
        fixture.harness.click(fixture.harness.find("continueButton"));
        QTRY_COMPARE(fixture.page(), 1);
        QTRY_VERIFY(fixture.inPlace("finishButton"));
        QQuickItem *back = fixture.harness.find("backButton");
        QQuickItem *finish = fixture.harness.find("finishButton");
        // "Back" takes a third of the line, "Finish setup" the rest.
        QVERIFY(qAbs(finish->width() - 2 * back->width()) < 2);
        PAXLUME_VERIFY_PAGE(fixture.harness, "setup-wizard-tour");

        fixture.harness.click(back);
        QTRY_COMPARE(fixture.page(), 0);
        // The first page has to slide back completely before "Continue" can be clicked again.
        QTRY_VERIFY(fixture.inPlace("continueButton"));
        QCOMPARE(fixture.harness.find("deviceNameField")->property("text").toString(),
            QStringLiteral("  Desk  "));

        // Nothing is typed again, so the name recorded at the end is the text that survived
        // "Back".
        fixture.harness.click(fixture.harness.find("continueButton"));
        QTRY_VERIFY(fixture.inPlace("finishButton"));
        fixture.harness.click(fixture.harness.find("finishButton"));
        // The whole list is compared, so the first visit to the second page must not have made a
        // call.
        QTRY_COMPARE(fixture.repository->names, QStringList {QStringLiteral("  Desk  ")});
    }

    void twoPressesAreTwoCalls()
    {
        Fixture fixture;
        QVERIFY(fixture.load());
        fixture.harness.click(fixture.harness.find("continueButton"));
        QTRY_VERIFY(fixture.inPlace("finishButton"));
        QQuickItem *finish = fixture.harness.find("finishButton");
        fixture.harness.click(finish);
        // Checked straight after the first press: a button disabled while the call runs would
        // swallow the second one.
        QVERIFY(finish->isEnabled());
        fixture.harness.click(finish);
        // The field was left empty, so both calls carry an empty name.
        QTRY_COMPARE(fixture.repository->names, QStringList({QString(), QString()}));
    }

    void aFailedFinishStaysOnTheSecondPage()
    {
        Fixture fixture;
        fixture.repository->failCompletion = true;
        QVERIFY(fixture.load());
        fixture.harness.click(fixture.harness.find("continueButton"));
        QTRY_VERIFY(fixture.inPlace("finishButton"));
        QSignalSpy failures(fixture.notifier.get(), &OnboardingNotifier::completionFailed);
        fixture.harness.click(fixture.harness.find("finishButton"));
        // The page is compared only after the failure has arrived; before that, still being on the
        // second page would prove nothing.
        QTRY_COMPARE(failures.count(), 1);
        QCOMPARE(fixture.page(), 1);
        QVERIFY(fixture.harness.find("finishButton")->isEnabled());
    }
};

// The page needs a window and key events, hence a full GUI application.
QTEST_MAIN(TestSetupWizardPage)
#include "tst_setup_wizard_page.moc"
