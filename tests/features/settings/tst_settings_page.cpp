// The settings page in a window over fixture snapshots: the real settings and account state
// holders over fake repositories, a fake login item, a recording root navigator and the fake
// sheets, dialogs and panels of the page harness.

#include "features/auth/fake_account_repository.h"
#include "features/pairing/fake_pairing_repository.h"
#include "features/settings/fake_settings_repository.h"
#include "support/page_test_harness.h"

#include "core/presentation/navigation/root_navigator.h"
#include "core/presentation/navigation/screen_navigator.h"
#include "core/presentation/widgets/app_notification.h"
#include "features/auth/presentation/account_notifier.h"
#include "features/pairing/presentation/pairing_notifier.h"
#include "features/settings/presentation/settings_notifier.h"
#include "features/settings/presentation/settings_page_controller.h"
#include "features/settings/presentation/settings_texts.h"

#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace texts = paxlume::settings_texts;

namespace {

// The constants in settings_texts are plain char arrays, while the page hands back QStrings.
// Reading them as UTF-8 keeps any character outside ASCII equal on both sides of a comparison.
QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// Records what the page asked of the root view, in order.
class RecordingRootNavigator final : public RootNavigator {
public:
    // The two recorded methods log at different moments: the refresh logs after its wait, so its
    // step means "finished", while the sign-in page logs before its wait, so its step means "asked
    // for".
    QStringList steps;

    bool hasState() const override { return true; }
    bool canPop() const override { return false; }
    void popToFirst() override { }
    void selectSyncSection() override { }
    void selectSettingsSection() override { }
    QCoro::Task<void> refreshDiscovery() override
    {
        co_await laterTurn();
        steps << QStringLiteral("refreshDiscovery");
    }
    QCoro::Task<void> pushSignInPage(std::optional<QString> email, QString notice) override
    {
        // A missing address is written as "-" and the notice stands in brackets, so an empty
        // notice stays visible: no address and no notice give "signInPage:-:[]".
        steps << QStringLiteral("signInPage:%1:[%2]")
                     .arg(email.value_or(QStringLiteral("-")), notice);
        co_await laterTurn();
    }
};

// Takes the toasts in, so that they are kept and can be read back.
class AcceptingToastHost final : public ToastOverlayHosting {
public:
    bool insertOverlay() override { return true; }
    void removeOverlay() override { }
};

// Member order matters here, because members are destroyed from the last to the first. The harness
// with the loaded page goes first, then the root navigator and the notifiers that the page was
// given as raw pointers, then the repositories. A new member that the page or a notifier uses
// belongs above its user.
struct Fixture {
    AcceptingToastHost toastHost;
    std::shared_ptr<FakeSettingsRepository> settingsRepository
        = std::make_shared<FakeSettingsRepository>();
    std::shared_ptr<FakeAccountRepository> accountRepository
        = std::make_shared<FakeAccountRepository>();
    std::shared_ptr<FakePairingRepository> pairingRepository
        = std::make_shared<FakePairingRepository>();
    ManualScheduler scheduler;
    // Read when the login item's answer resumes, not when the switch is clicked, so the value that
    // counts is the one set at that later turn.
    bool loginItemAccepts = true;
    std::unique_ptr<SettingsNotifier> settings;
    std::unique_ptr<AccountNotifier> account;
    std::unique_ptr<PairingNotifier> pairing;
    RecordingRootNavigator root;
    PageHarness harness;

    // The snapshots are filled in before the notifier that reads from the same repository is
    // built, so the page opens on them without a separate publish. The default account snapshot is
    // the "not linked" case.
    explicit Fixture(AccountSnapshot accountSnapshot = {})
    {
        settingsRepository->current.identity.deviceId = QStringLiteral("local");
        settingsRepository->current.identity.displayName = QStringLiteral("Studio");
        settingsRepository->current.identity.platform = QStringLiteral("Linux");
        SettingsNotifier::Dependencies dependencies = settingsDependencies(settingsRepository);
        // Only the login item is replaced. The other dependencies stay those that
        // settingsDependencies builds over the fake repository, so their calls can be read back
        // from its list.
        dependencies.configureLaunchAtStartup
            = [this](bool enabled) { return answerLoginItem(this, enabled); };
        settings = std::make_unique<SettingsNotifier>(std::move(dependencies));
        accountRepository->current = std::move(accountSnapshot);
        account = std::make_unique<AccountNotifier>(accountRepository);
        // The notifier and both use cases share one fake repository, so a discovery refresh that
        // goes through pairing shows in its refreshCalls.
        pairing = std::make_unique<PairingNotifier>(pairingRepository,
            std::make_shared<RequestPairing>(pairingRepository),
            std::make_shared<ManagePairingSession>(pairingRepository), scheduler);
        // The notification model is a single instance for the whole process. The host is attached
        // so that toasts are kept, and the list is emptied so that the exact comparisons in a test
        // don't see toasts of an earlier one.
        AppNotificationModel::instance().attachOverlayHost(&toastHost);
        clearToasts();
    }
    // The destructor body runs before the members are destroyed, so the model gives up its pointer
    // to toastHost while that object still exists.
    ~Fixture()
    {
        clearToasts();
        AppNotificationModel::instance().detachOverlayHost(&toastHost);
    }

    // A static coroutine that takes the fixture as a parameter. Parameters are copied into the
    // coroutine frame, while the captures of a coroutine lambda live in the lambda object, which
    // may be gone when the wait ends. The unnamed bool means that switching on and switching off
    // get the same answer.
    static QCoro::Task<bool> answerLoginItem(Fixture *fixture, bool)
    {
        co_await laterTurn();
        co_return fixture->loginItemAccepts;
    }

    // May be called more than once on one fixture: each call loads a new page over the same
    // notifiers, and the root navigator has to be set again because the new page has its own
    // controller. It returns false before touching the controller when the page does not load, so
    // call it inside QVERIFY.
    bool loadPage()
    {
        if (!harness.load(QStringLiteral("features/settings/presentation/SettingsPage.qml"),
                {{QStringLiteral("settings"), QVariant::fromValue(settings.get())},
                    {QStringLiteral("account"), QVariant::fromValue(account.get())},
                    {QStringLiteral("pairing"), QVariant::fromValue(pairing.get())}}))
            return false;
        controller()->setRootNavigator(&root);
        return true;
    }

    // Looked up afresh on each call instead of being kept, since a second loadPage() replaces the
    // controller. It needs a loaded page.
    SettingsPageController *controller() const
    {
        return harness.root()->findChild<SettingsPageController *>();
    }

    // Null when no item has that name; the tests rely on this to check that a card is not there.
    QQuickItem *find(const char *name) const { return harness.find(QString::fromUtf8(name)); }
    // The control or text called `child` inside the item called `parent`, scrolled into view.
    QQuickItem *inside(const char *parent, const char *child) const
    {
        // The search has two steps because child names such as "switch", "value" and
        // "primaryButton" are used in several rows and only become unique within their parent. The
        // result is null when either name is not found.
        QQuickItem *container = find(parent);
        QQuickItem *item
            = container ? container->findChild<QQuickItem *>(QString::fromUtf8(child)) : nullptr;
        // Looking an item up therefore also moves the page. This lets a click follow directly, but
        // a position measured in the window before the call may no longer hold.
        if (item)
            reveal(item);
        return item;
    }
    // Scrolls the page so that `item` is inside the window.
    void reveal(QQuickItem *item) const
    {
        QQuickItem *scroller = find("settingsScroller");
        auto *content = scroller->property("contentItem").value<QQuickItem *>();
        // Measured against the scrolled content and not the window, so top and bottom don't depend
        // on where the page is scrolled at the moment.
        const qreal top = item->mapToItem(content, QPointF(0, 0)).y();
        const qreal bottom = top + item->height();
        qreal contentY = scroller->property("contentY").toReal();
        // With a view 700 high at contentY 0, an item from 900 to 950 gives 950 - 700 + 16 = 266,
        // which leaves 16 pixels below it. The check of the top edge comes second and so wins for
        // an item taller than the view: its beginning is shown, not its end.
        if (bottom > contentY + scroller->height())
            contentY = bottom - scroller->height() + 16;
        if (top < contentY)
            contentY = top - 16;
        // Content shorter than the view would make this negative, and std::clamp needs a lower
        // bound that is not above the upper one. The floor of 0 keeps the range valid.
        const qreal maxY
            = std::max<qreal>(0, scroller->property("contentHeight").toReal() - scroller->height());
        scroller->setProperty("contentY", std::clamp<qreal>(contentY, 0, maxY));
    }
    // A missing item turns into a readable text, so a comparison fails with "<missing>" in its
    // message instead of reading through a null pointer.
    QString textOf(QQuickItem *item) const
    {
        return item ? item->property("text").toString() : QStringLiteral("<missing>");
    }

    // Plays the part of the engine. The change is applied to a copy of the current snapshot, so
    // fields that a test does not mention keep their values.
    void publishSettings(const std::function<void(SettingsSnapshot &)> &change)
    {
        SettingsSnapshot next = settingsRepository->current;
        change(next);
        settingsRepository->publish(next);
    }

    // Only the messages are returned, so a test that compares this list checks text, number and
    // order, but not whether a toast is a success or an error.
    static QStringList toasts()
    {
        QStringList shown;
        for (const auto &item : AppNotificationModel::instance().items())
            shown << item.message;
        return shown;
    }
    static void clearToasts()
    {
        // Iterates over a copy, because each dismiss() changes the list that the model holds.
        const auto items = AppNotificationModel::instance().items();
        for (const auto &item : items)
            AppNotificationModel::instance().dismiss(item.id);
    }
};

// Types `text` into the window, one key at a time (ASCII).
void typeText(PageHarness &harness, const QString &text)
{
    // The keys are sent to the window and not to a field, so they land in whatever has the focus.
    // Wait for the focus before calling this. Characters outside Latin-1 have no counterpart in
    // toLatin1() and can't be typed this way.
    for (const QChar character : text)
        QTest::keyClick(&harness.view(), character.toLatin1());
}

// Passing std::nullopt gives an account that is linked but has no known address.
AccountSnapshot signedIn(std::optional<QString> email)
{
    AccountSnapshot snapshot;
    snapshot.isLoggedIn = true;
    snapshot.accountEmail = std::move(email);
    return snapshot;
}

} // namespace

// Each test builds its own Fixture, so calls, toasts and answers start empty. The QTRY_ checks
// wait for results that arrive on a later loop turn, and the plain checks next to them read what
// must already hold at that point.
class TestSettingsPage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void thePageAsItOpens()
    {
        Fixture fixture;
        QVERIFY(fixture.loadPage());
        QCOMPARE(fixture.find("accountCard")->findChild<QQuickItem *>("badge")->property("label"),
            QVariant(text(texts::kBadgeNotLinked)));
        QCOMPARE(fixture.textOf(fixture.inside("accountCard", "accountButton")),
            text(texts::kLinkFromAndroid));
        QCOMPARE(
            fixture.textOf(fixture.inside("deviceNameRow", "value")), QStringLiteral("Studio"));
        // The card may only be found after the developer options switch has been turned on.
        QVERIFY(!fixture.find("developerCard"));
        PAXLUME_VERIFY_PAGE(fixture.harness, QStringLiteral("settings-page"));
    }

    void theFolderRowInBothStates()
    {
        Fixture fixture;
        QVERIFY(fixture.loadPage());
        // Sets a known default text, which the row shows as long as no folder has been chosen.
        fixture.controller()->setDefaultFolderText(QStringLiteral("~/Downloads/Paxlume"));
        QCOMPARE(fixture.textOf(fixture.inside("folderRow", "value")),
            QStringLiteral("~/Downloads/Paxlume"));
        QVERIFY(!fixture.inside("folderRow", "secondaryButton")->isVisible());

        // "Choose folder": the panel confirms with "Use folder"; a cancel changes nothing.
        fixture.harness.navigator.folderResults.enqueue(std::nullopt);
        // Answers are taken in the order they were queued: the first click gets the cancel, the
        // second gets this folder.
        fixture.harness.navigator.folderResults.enqueue(QStringLiteral("/data/in"));
        fixture.harness.click(fixture.inside("folderRow", "primaryButton"));
        QTRY_COMPARE(fixture.harness.navigator.requests.size(), 1);
        QCOMPARE(
            fixture.harness.navigator.requests.at(0).folder.acceptLabel, text(texts::kUseFolder));
        fixture.harness.click(fixture.inside("folderRow", "primaryButton"));
        // Two clicks but only one call: comparing the whole list also proves that the cancelled
        // panel stored nothing.
        QTRY_COMPARE(
            fixture.settingsRepository->calls, QStringList {QStringLiteral("setFolder:/data/in")});

        // The test publishes the chosen folder itself. The new text and the second button are then
        // expected to follow from that snapshot.
        fixture.publishSettings([](SettingsSnapshot &next) {
            next.settings.incomingDownloadDirectory = QStringLiteral("/data/in");
        });
        QTRY_COMPARE(
            fixture.textOf(fixture.inside("folderRow", "value")), QStringLiteral("/data/in"));
        QQuickItem *useDownloads = fixture.inside("folderRow", "secondaryButton");
        QVERIFY(useDownloads->isVisible());
        QCOMPARE(fixture.textOf(useDownloads), text(texts::kUseDownloads));
        fixture.harness.click(useDownloads);
        QTRY_COMPARE(fixture.settingsRepository->calls.size(), 2);
        // Going back to the default clears the stored choice, recorded as "none". The path of the
        // default folder is not written as if the user had picked it.
        QCOMPARE(fixture.settingsRepository->calls.last(), QStringLiteral("setFolder:none"));
        PAXLUME_VERIFY_PAGE(fixture.harness, QStringLiteral("settings-folder-chosen"));
    }

    // The page shows the published value only: pause moves once the engine publishes; a
    // refused login item leaves the switch off and says why.
    void switchesShowThePublishedValue()
    {
        Fixture fixture;
        fixture.loginItemAccepts = false;
        QVERIFY(fixture.loadPage());
        QQuickItem *pause = fixture.inside("pauseRow", "switch");
        fixture.harness.click(pause);
        // Read straight after the click: a switch that flipped by itself would already be on here.
        // The next check waits for the published value.
        QVERIFY(!pause->property("value").toBool());
        QTRY_VERIFY(pause->property("value").toBool());
        QCOMPARE(fixture.settingsRepository->calls, QStringList {QStringLiteral("setPaused:1")});

        QQuickItem *startAtLogin = fixture.inside("startAtLoginRow", "switch");
        // This switch is reached with Tab and toggled with Space, so the test covers the keyboard
        // path as well as the mouse.
        QVERIFY(fixture.harness.tabTo(startAtLogin));
        fixture.harness.key(Qt::Key_Space);
        // Waiting for the toast first shows that the refusal has come back. Without it, the check
        // that the switch is still off would pass before anything had happened.
        QTRY_COMPARE(Fixture::toasts(), QStringList {text(texts::kStartAtLoginFailed)});
        QVERIFY(!startAtLogin->property("value").toBool());
        // The list still holds only the pause, so a refused login item leaves no call in the
        // settings repository.
        QCOMPARE(fixture.settingsRepository->calls, QStringList {QStringLiteral("setPaused:1")});

        fixture.harness.click(fixture.inside("autoApproveRow", "switch"));
        QTRY_COMPARE(fixture.settingsRepository->calls.size(), 2);
        QCOMPARE(fixture.settingsRepository->calls.last(), QStringLiteral("setAutoApprove:1"));
    }

    void theClearDialogClearsOnlyWhenConfirmed()
    {
        Fixture fixture;
        QVERIFY(fixture.loadPage());
        // The clear button sits in the developer card, which has to be switched on before the row
        // can be found.
        fixture.harness.click(fixture.inside("developerOptionsRow", "switch"));
        QTRY_VERIFY(fixture.find("developerCard"));
        QQuickItem *row = fixture.find("clearDataRow");
        QCOMPARE(
            fixture.textOf(fixture.inside("clearDataRow", "caption")), text(texts::kClearCaption));
        QVERIFY(fixture.inside("clearDataRow", "primaryButton")->property("destructive").toBool());
        QVERIFY(row);

        // Dismissed (Escape, a click outside) and "Cancel" both answer false.
        fixture.harness.click(fixture.inside("clearDataRow", "primaryButton"));
        // No answer is queued for this first dialog, which stands for a dismissal.
        QTRY_COMPARE(fixture.harness.navigator.kinds(), QStringList {QStringLiteral("confirm")});
        const ConfirmDialogOptions asked = fixture.harness.navigator.requests.at(0).confirm;
        QCOMPARE(asked.title, text(texts::kClearDialogTitle));
        QCOMPARE(asked.text, text(texts::kClearDialogText));
        QCOMPARE(asked.confirmLabel, text(texts::kClearConfirm));
        QVERIFY(asked.destructive);
        // Gives the loop a turn and then waits until no action is running. Otherwise the empty
        // call list could be read before the action had its chance to make a call.
        QTest::qWait(0);
        QTRY_VERIFY(fixture.controller()->runningActions() == 0);
        QCOMPARE(fixture.settingsRepository->calls, QStringList());

        // The answer has to be queued before the click that opens the dialog.
        fixture.harness.navigator.confirmResults.enqueue(true);
        fixture.harness.click(fixture.inside("clearDataRow", "primaryButton"));
        // The whole list is compared, so this also shows that the dismissed dialog before it left
        // no toast.
        QTRY_COMPARE(Fixture::toasts(), QStringList {text(texts::kDataCleared)});
        QCOMPARE(fixture.settingsRepository->calls, QStringList {QStringLiteral("clearAllData")});
        // Scrolls to a known row, so the verified page does not depend on where the last click
        // left it.
        fixture.reveal(fixture.find("developerOptionsRow"));
        QTest::qWait(400);
        PAXLUME_VERIFY_PAGE(fixture.harness, QStringLiteral("settings-developer-card"));
    }

    // Both pages share one fixture and so the same notifiers. The switch being off again shows
    // that its state belongs to the page and is neither stored nor kept in a notifier.
    void aNewPageHidesTheDeveloperCard()
    {
        Fixture fixture;
        QVERIFY(fixture.loadPage());
        QQuickItem *developerSwitch = fixture.inside("developerOptionsRow", "switch");
        fixture.harness.click(developerSwitch);
        QTRY_VERIFY(fixture.find("developerCard"));
        QVERIFY(developerSwitch->property("value").toBool());
        QVERIFY(fixture.loadPage());
        QVERIFY(!fixture.find("developerCard"));
        // The switch is looked up again because the pointer from the first page must not be used
        // after the reload.
        QVERIFY(!fixture.inside("developerOptionsRow", "switch")->property("value").toBool());
    }

    void unlinkingWaitsThenSaysSo()
    {
        Fixture fixture(signedIn(QStringLiteral("ann@example.org")));
        // Keeps the sign-out pending until release(), so that the "working" state lasts long
        // enough to be checked.
        fixture.accountRepository->holdCalls = true;
        QVERIFY(fixture.loadPage());
        QQuickItem *button = fixture.inside("accountCard", "accountButton");
        QCOMPARE(fixture.textOf(button), text(texts::kUnlinkDesktop));
        QCOMPARE(fixture.textOf(fixture.inside("accountCard", "accountLine")),
            QStringLiteral("ann@example.org"));

        fixture.harness.click(button);
        QTRY_COMPARE(fixture.textOf(button), text(texts::kWorking));
        QVERIFY(!button->isEnabled());
        // A second click while the button is disabled must not start another sign-out; the list
        // below still has one entry.
        fixture.harness.click(button);
        QCOMPARE(fixture.accountRepository->calls, QStringList {QStringLiteral("signOut")});

        fixture.accountRepository->release();
        // The toast is the last step of unlinking, after the sign-out and the refresh. Once it is
        // there, the checks that follow need no waiting.
        QTRY_COMPARE(Fixture::toasts(), QStringList {text(texts::kDesktopUnlinked)});
        QCOMPARE(fixture.pairingRepository->refreshCalls, 1);
        // The root navigator could record a refresh too. Its empty list shows that the page
        // refreshed through the pairing notifier, and that unlinking opened no sign-in page.
        QCOMPARE(fixture.root.steps, QStringList());
        QCOMPARE(fixture.textOf(button), text(texts::kLinkFromAndroid));
        QVERIFY(button->isEnabled());
    }

    void notLinkedOpensTheAccountPage()
    {
        Fixture fixture;
        QVERIFY(fixture.loadPage());
        fixture.harness.click(fixture.inside("accountCard", "accountButton"));
        // The step reads as no address and an empty notice. The empty call list after it shows
        // that opening the page does not touch the account.
        QTRY_COMPARE(fixture.root.steps, QStringList {QStringLiteral("signInPage:-:[]")});
        QCOMPARE(fixture.accountRepository->calls, QStringList());
    }

    // The badge and the note follow the login flag while the line follows the address. With a
    // login but no address, the badge says linked and the line falls back to its text for no
    // account.
    void signedInWithoutAnAddress()
    {
        Fixture fixture(signedIn(std::nullopt));
        QVERIFY(fixture.loadPage());
        QCOMPARE(fixture.find("accountCard")->findChild<QQuickItem *>("badge")->property("label"),
            QVariant(text(texts::kBadgeLinked)));
        QCOMPARE(fixture.textOf(fixture.inside("accountCard", "accountLine")),
            text(texts::kNotLinkedLine));
        QCOMPARE(
            fixture.textOf(fixture.inside("accountCard", "accountNote")), text(texts::kLinkedNote));
    }

    // The rename sheet by keyboard: the field has the focus at once; Enter saves the name as
    // typed and the sheet closes once saved; Escape closes it without saving.
    void theRenameSheetByKeyboard()
    {
        Fixture fixture;
        // The sheet gets a controller that has only the settings, which is all that saving a name
        // needs here.
        SettingsPageController controller;
        controller.setSettings(fixture.settings.get());
        // The host counts closings and keeps the last result, so the test can tell a saved sheet
        // from a dismissed one. openSheet() resets the result first: without this, the true of an
        // earlier save would be reported again when the sheet is later closed with Escape.
        QVERIFY(fixture.harness.loadData(R"(
Rectangle {
    id: host
    required property SettingsPageController controller
    property int closings: 0
    property var lastResult
    readonly property bool sheetOpened: sheet.opened
    color: AppTheme.background
    function openSheet() { sheet.result = undefined; sheet.open() }
    SettingsRenameSheet {
        id: sheet
        openedWith: "Studio"
        controller: host.controller
        onFinished: result => { host.closings += 1; host.lastResult = result }
    }
})",
            {{QStringLiteral("controller"), QVariant::fromValue(&controller)}}));
        QQuickItem *root = fixture.harness.root();

        QMetaObject::invokeMethod(root, "openSheet");
        QQuickItem *field = fixture.find("deviceNameField");
        // The keys go to the window, so nothing may be typed before the field has the focus.
        QTRY_VERIFY(field && field->hasActiveFocus());
        QQuickItem *save = fixture.find("saveDeviceNameButton");
        QVERIFY(!save->isEnabled());
        // The name is still the opened one, so Enter has to be ignored. The turn after it gives a
        // wrongly started save the chance to show up in the list.
        fixture.harness.key(Qt::Key_Return);
        QTest::qWait(0);
        QCOMPARE(fixture.settingsRepository->calls, QStringList());

        // Only spaces, then the opened name again: still not valid.
        fixture.harness.key(Qt::Key_A, Qt::ControlModifier);
        // Ctrl+A selects the old text, so the first typed character replaces all of it.
        typeText(fixture.harness, QStringLiteral("   "));
        QVERIFY(!save->isEnabled());
        fixture.harness.key(Qt::Key_A, Qt::ControlModifier);
        typeText(fixture.harness, QStringLiteral("Studio"));
        QVERIFY(!save->isEnabled());
        // Typed without selecting first, so it is appended: "Studio" becomes "Studio 2  ", which
        // is a new name even without its trailing spaces.
        typeText(fixture.harness, QStringLiteral(" 2  "));
        QVERIFY(save->isEnabled());
        QTRY_VERIFY(root->property("sheetOpened").toBool());
        PAXLUME_VERIFY_PAGE(fixture.harness, QStringLiteral("settings-rename-sheet"));

        fixture.harness.key(Qt::Key_Return);
        QTRY_COMPARE(root->property("closings").toInt(), 1);
        // The two trailing spaces arrive in the repository, so neither the sheet nor the
        // controller trims the name when saving.
        QCOMPARE(
            fixture.settingsRepository->calls, QStringList {QStringLiteral("rename:Studio 2  ")});
        QCOMPARE(root->property("lastResult"), QVariant(true));

        QMetaObject::invokeMethod(root, "openSheet");
        QTRY_VERIFY(
            fixture.find("deviceNameField") && fixture.find("deviceNameField")->hasActiveFocus());
        // Makes the name a valid new one, so that Escape has something it could wrongly save.
        typeText(fixture.harness, QStringLiteral("X"));
        fixture.harness.key(Qt::Key_Escape);
        QTRY_COMPARE(root->property("closings").toInt(), 2);
        QCOMPARE(fixture.settingsRepository->calls.size(), 1);
        // The result was reset to undefined on opening and Escape sets none, so it reads back as
        // an invalid QVariant and not as false.
        QVERIFY(!root->property("lastResult").isValid());
    }

    // The harness navigator only records the request and shows no sheet. The property names
    // checked here must stay equal to those the sheet declares, "openedWith" and "controller", or
    // the sheet would open without its values.
    void theRenameButtonOpensTheSheet()
    {
        Fixture fixture;
        QVERIFY(fixture.loadPage());
        fixture.harness.click(fixture.inside("deviceNameRow", "primaryButton"));
        QTRY_COMPARE(fixture.harness.navigator.kinds(), QStringList {QStringLiteral("sheet")});
        const auto &request = fixture.harness.navigator.requests.at(0);
        // Only the end of the address is compared, so the test does not depend on where the QML
        // files are loaded from.
        QVERIFY(request.source.toString().endsWith(
            QStringLiteral("features/settings/presentation/SettingsRenameSheet.qml")));
        QCOMPARE(request.properties.value(QStringLiteral("openedWith")).toString(),
            QStringLiteral("Studio"));
        QCOMPARE(request.properties.value(QStringLiteral("controller")).value<QObject *>(),
            fixture.controller());
    }

    // The rename sheet as the window's real navigator opens it: it saves through the page's
    // controller and closes once saved.
    void theRenameSheetThroughTheWindow()
    {
        Fixture fixture;
        QVERIFY(fixture.loadPage());
        // Takes the place of the recording navigator for this page. It is declared after the
        // fixture and is therefore destroyed before the page.
        QuickScreenNavigator screens(fixture.harness.view());
        fixture.controller()->setNavigator(&screens);
        fixture.harness.click(fixture.inside("deviceNameRow", "primaryButton"));
        QTRY_VERIFY(
            fixture.find("deviceNameField") && fixture.find("deviceNameField")->hasActiveFocus());
        QCOMPARE(fixture.textOf(fixture.find("deviceNameField")), QStringLiteral("Studio"));
        // No Ctrl+A here: the recorded "StudioX" shows that the field opens with the cursor at the
        // end and nothing selected.
        typeText(fixture.harness, QStringLiteral("X"));
        QTRY_VERIFY(fixture.find("saveDeviceNameButton")->isEnabled());
        fixture.harness.click(fixture.find("saveDeviceNameButton"));
        QTRY_VERIFY(!fixture.find("deviceNameField"));
        QCOMPARE(fixture.settingsRepository->calls, QStringList {QStringLiteral("rename:StudioX")});
        // The page's action waits on the sheet through `screens`, so it has to finish before that
        // object goes out of scope.
        QTRY_COMPARE(fixture.controller()->runningActions(), 0);
    }

    // Narrow windows scroll and end with free space; wide ones stand still with a gap on the
    // right.
    void theLayoutFollowsTheWidth()
    {
        Fixture fixture;
        QVERIFY(fixture.loadPage());
        QQuickItem *scroller = fixture.find("settingsScroller");
        QVERIFY(scroller->property("interactive").toBool());
        // The bottom of the last card in content coordinates, which stays the same however far the
        // page is scrolled.
        const qreal cardsBottom
            = fixture.find("runtimeCard")
                  ->mapToItem(
                      scroller->property("contentItem").value<QQuickItem *>(), QPointF(0, 0))
                  .y()
            + fixture.find("runtimeCard")->height();
        // The free space is 100 pixels: cards that end at 1200 give a content height of 1300.
        QCOMPARE(scroller->property("contentHeight").toReal(), cardsBottom + 100);

        fixture.harness.view().resize(800, 700);
        QTRY_VERIFY(!scroller->property("interactive").toBool());
        // The gap is taken from the scroller's own width: a window of 800 leaves it 788.
        QCOMPARE(scroller->width(), 800 - 12);
    }
};

// The page needs a window, so this runs with a full GUI application. The moc file is included
// below because the class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestSettingsPage)
#include "tst_settings_page.moc"
