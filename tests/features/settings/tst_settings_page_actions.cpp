// The settings page's actions over recording fakes that answer on a later loop turn: the
// account action, the refusable switches, rename validity, the folder row and the clear flow.

#include "support/async_test_support.h"

#include "features/settings/presentation/settings_page_controller.h"
#include "features/settings/presentation/settings_texts.h"

#include <QTest>

using namespace paxlume;
using namespace paxlume::test;

namespace texts = paxlume::settings_texts;

namespace {

// Records every call as one step, in order; each call finishes on a later turn.
struct Recorder {
    // Calls are logged when they finish, while toasts are logged at once. Since both go into this
    // one list, a comparison also checks that a toast comes after the work it reports.
    QStringList steps;
    // Both flags are read through the callbacks each time they are asked for, so a test may also
    // change them after handing out the dependencies.
    bool signedIn = false;
    bool signingOut = false;
    // Empty means that the change is accepted. The value is copied when the call starts, so a
    // later change does not affect a call already under way.
    std::optional<QString> refusal;

    // The callbacks hold a pointer to this recorder, so it must outlive the actions and every call
    // still running. The tests declare it first for that reason.
    SettingsPageDependencies dependencies()
    {
        SettingsPageDependencies deps;
        deps.updatePause
            = [this](bool paused) { return _refusable(QStringLiteral("pause"), paused); };
        deps.updateStartAtLogin
            = [this](bool enabled) { return _refusable(QStringLiteral("startAtLogin"), enabled); };
        // The step carries the preference key, so a switch that is forwarded to the wrong setting
        // shows in the comparison.
        deps.setFlag = [this](SyncSetting<bool> setting, bool value) {
            return _step(QStringLiteral("%1:%2").arg(QLatin1StringView(setting.key)).arg(value));
        };
        deps.setText = [this](SyncSetting<std::optional<QString>> setting,
                           std::optional<QString> value) {
            // qstrcmp returns 0 for equal keys. A text setting other than the download folder gets
            // a step of its own, so the comparison fails and names the key instead of passing as a
            // folder change.
            if (qstrcmp(setting.key, sync_settings::kIncomingDownloadDirectory.key) != 0)
                return _step(QStringLiteral("unexpected text:%1").arg(setting.key));
            // "-" stands for no folder, which keeps it apart from an empty path.
            return _step(QStringLiteral("folder:%1").arg(value.value_or(QStringLiteral("-"))));
        };
        // The brackets keep trailing spaces visible in the step.
        deps.renameLocalDevice
            = [this](QString name) { return _step(QStringLiteral("rename:[%1]").arg(name)); };
        deps.debugClearAllData = [this] { return _step(QStringLiteral("clearAll")); };
        deps.isSignedIn = [this] { return signedIn; };
        deps.isSigningOut = [this] { return signingOut; };
        deps.signOut = [this] { return _step(QStringLiteral("signOut")); };
        deps.refreshDiscovery = [this] { return _step(QStringLiteral("refreshDiscovery")); };
        deps.pushSignInPage = [this](std::optional<QString> email, QString notice) {
            return _step(QStringLiteral("signInPage:%1:[%2]")
                             .arg(email.value_or(QStringLiteral("-")), notice));
        };
        deps.showSuccess
            = [this](const QString &text) { steps << QStringLiteral("success:") + text; };
        return deps;
    }

private:
    // Static, with its arguments by value: the coroutine frame then owns all it needs, and the
    // callback that started it may be destroyed during the wait. The tests that drop the actions
    // in the middle of a call depend on this.
    static QCoro::Task<void> _later(QStringList *steps, QString step)
    {
        // The step is added after the wait, so "signOut" before "refreshDiscovery" proves that the
        // first call was awaited and not merely started.
        co_await laterTurn();
        *steps << step;
    }
    static QCoro::Task<std::optional<QString>> _laterRefusal(
        QStringList *steps, QString step, std::optional<QString> refusal)
    {
        co_await laterTurn();
        *steps << step;
        co_return refusal;
    }
    QCoro::Task<void> _step(QString step) { return _later(&steps, std::move(step)); }
    QCoro::Task<std::optional<QString>> _refusable(QString name, bool value)
    {
        // A true value is written as 1, so pausing gives "pause:1".
        return _laterRefusal(&steps, QStringLiteral("%1:%2").arg(name).arg(value), refusal);
    }
};

// Blocks until the task is done, so the steps can be compared right after it.
void run(QCoro::Task<void> task)
{
    awaitResult(std::move(task));
}

} // namespace

class TstSettingsPageActions : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void deviceNameValidity_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("only spaces") << QStringLiteral("   ") << false;
        QTest::newRow("unchanged") << QStringLiteral("Studio") << false;
        // Spaces at both ends are ignored when the name is compared with the current one, so this
        // is no change.
        QTest::newRow("unchanged with spaces") << QStringLiteral("  Studio ") << false;
        QTest::newRow("new with trailing spaces") << QStringLiteral("New  ") << true;
        // The comparison respects case, so changing only the case of a name can be saved.
        QTest::newRow("other case") << QStringLiteral("studio") << true;
    }
    void deviceNameValidity()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(SettingsPageActions::isValidDeviceName(text, QStringLiteral("Studio")), valid);
    }

    // The validity check ignores the outer spaces, but the name itself is passed on unchanged:
    // "New  " keeps both of its spaces.
    void renameSendsTheNameAsTyped()
    {
        Recorder recorder;
        SettingsPageActions actions(recorder.dependencies());
        run(actions.saveDeviceName(QStringLiteral("New  ")));
        QCOMPARE(recorder.steps, QStringList {QStringLiteral("rename:[New  ]")});
    }

    // The expected text is the download folder plus "/Paxlume", with the home folder at its start
    // shortened to "~". The rows that follow cover where this shortening must not happen or needs
    // care.
    void defaultFolderText_data()
    {
        QTest::addColumn<QString>("downloads");
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("text");
        QTest::newRow("standard") << QStringLiteral("/home/ann/Downloads")
                                  << QStringLiteral("/home/ann")
                                  << QStringLiteral("~/Downloads/Paxlume");
        QTest::newRow("translated desktop")
            << QStringLiteral("/home/ann/Téléchargements") << QStringLiteral("/home/ann")
            << QStringLiteral("~/Téléchargements/Paxlume");
        // Slashes at the end of either path must not show up as a double slash or prevent the
        // shortening.
        QTest::newRow("trailing slashes")
            << QStringLiteral("/home/ann/Downloads/") << QStringLiteral("/home/ann/")
            << QStringLiteral("~/Downloads/Paxlume");
        // Here the whole path is the home folder, so nothing is left between "~" and the added
        // name.
        QTest::newRow("the home folder itself")
            << QStringLiteral("/home/ann") << QStringLiteral("/home/ann")
            << QStringLiteral("~/Paxlume");
        QTest::newRow("outside the home folder")
            << QStringLiteral("/srv/shared") << QStringLiteral("/home/ann")
            << QStringLiteral("/srv/shared/Paxlume");
        // "/home/anna" starts with the characters of "/home/ann" but lies outside it. A plain
        // prefix test would give "~a/Downloads/Paxlume", so the match has to end at a path
        // separator.
        QTest::newRow("a sibling with the home's name as prefix")
            << QStringLiteral("/home/anna/Downloads") << QStringLiteral("/home/ann")
            << QStringLiteral("/home/anna/Downloads/Paxlume");
        // With "/" as home every absolute path lies inside it, yet the expected text keeps the
        // full path.
        QTest::newRow("home is the root") << QStringLiteral("/Downloads") << QStringLiteral("/")
                                          << QStringLiteral("/Downloads/Paxlume");
        // An empty download folder must not give "/Paxlume"; the fixed fallback text is shown
        // instead.
        QTest::newRow("no download folder") << QString() << QStringLiteral("/home/ann")
                                            << QString::fromUtf8(texts::kFallbackDefaultFolder);
    }
    void defaultFolderText()
    {
        QFETCH(QString, downloads);
        QFETCH(QString, home);
        QFETCH(QString, text);
        QCOMPARE(defaultIncomingFolderText(downloads, home), text);
    }

    void folderRow_data()
    {
        QTest::addColumn<std::optional<QString>>("chosen");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("offersDefault");
        QTest::newRow("none") << std::optional<QString>() << QStringLiteral("~/Downloads/Paxlume")
                              << false;
        // A stored value of only spaces counts as no choice, both for the text and for the button
        // that offers the default.
        QTest::newRow("blank") << std::optional<QString>(QStringLiteral(" "))
                               << QStringLiteral("~/Downloads/Paxlume") << false;
        QTest::newRow("chosen") << std::optional<QString>(QStringLiteral("/data/in"))
                                << QStringLiteral("/data/in") << true;
    }
    void folderRow()
    {
        QFETCH(std::optional<QString>, chosen);
        QFETCH(QString, value);
        QFETCH(bool, offersDefault);
        QCOMPARE(
            SettingsPageActions::incomingFolderText(chosen, QStringLiteral("~/Downloads/Paxlume")),
            value);
        // Text and button have to agree: the way back to the default is offered exactly in the row
        // where a chosen path is shown.
        QCOMPARE(SettingsPageActions::hasChosenFolder(chosen), offersDefault);
    }

    void folderChoices_data()
    {
        QTest::addColumn<QString>("picked");
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("a folder") << QStringLiteral("/data/in")
                                  << QStringList {QStringLiteral("folder:/data/in")};
        // A cancelled panel arrives here as an empty string, and no call may follow, not even one
        // that clears the folder.
        QTest::newRow("cancelled") << QString() << QStringList();
        QTest::newRow("blank") << QStringLiteral("  ") << QStringList();
    }
    void folderChoices()
    {
        QFETCH(QString, picked);
        QFETCH(QStringList, steps);
        Recorder recorder;
        SettingsPageActions actions(recorder.dependencies());
        run(actions.chooseIncomingFolder(picked));
        QCOMPARE(recorder.steps, steps);
    }

    // Using the default sends no value at all, recorded as "-", and not the path of the download
    // folder.
    void useDownloadsSetsNoFolder()
    {
        Recorder recorder;
        SettingsPageActions actions(recorder.dependencies());
        run(actions.useDefaultIncomingFolder());
        QCOMPARE(recorder.steps, QStringList {QStringLiteral("folder:-")});
    }

    void signedInUnlinksThenRefreshesThenSaysSo()
    {
        Recorder recorder;
        recorder.signedIn = true;
        SettingsPageActions actions(recorder.dependencies());
        run(actions.runAccountAction());
        // The outer parentheses keep the commas inside the braces from being read as separators of
        // the macro's arguments.
        QCOMPARE(recorder.steps,
            (QStringList {QStringLiteral("signOut"), QStringLiteral("refreshDiscovery"),
                QStringLiteral("success:") + QString::fromUtf8(texts::kDesktopUnlinked)}));
    }

    void signingOutDoesNothing_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("signed in") << true;
        // The account can already count as signed out while the sign-out is still running. The
        // running sign-out has to be checked first, or this row would open the sign-in page.
        QTest::newRow("signed out meanwhile") << false;
    }
    void signingOutDoesNothing()
    {
        QFETCH(bool, signedIn);
        Recorder recorder;
        recorder.signedIn = signedIn;
        recorder.signingOut = true;
        SettingsPageActions actions(recorder.dependencies());
        run(actions.runAccountAction());
        QCOMPARE(recorder.steps, QStringList());
    }

    void notSignedInOpensTheSignInPage()
    {
        Recorder recorder;
        SettingsPageActions actions(recorder.dependencies());
        run(actions.runAccountAction());
        // The default recorder is not signed in. The page is opened with no address and an empty
        // notice, and no sign-out comes before it.
        QCOMPARE(recorder.steps, QStringList {QStringLiteral("signInPage:-:[]")});
    }

    void pageGoneDuringUnlinkShowsNoToast()
    {
        Recorder recorder;
        recorder.signedIn = true;
        // Held by pointer so that the object can be destroyed while its own task is still waiting.
        auto actions = std::make_unique<SettingsPageActions>(recorder.dependencies());
        const auto outcome = observe(actions->runAccountAction());
        // The sign-out is still pending at this point. The task has to go on without using the
        // destroyed object: it finishes the sign-out and the refresh, and leaves out only the
        // toast.
        actions.reset();
        QVERIFY(waitDone(outcome));
        // Losing the page is no error, so the task must end normally and not with an exception.
        QVERIFY(outcome->succeeded());
        QCOMPARE(recorder.steps,
            (QStringList {QStringLiteral("signOut"), QStringLiteral("refreshDiscovery")}));
    }

    void failedUnlinkShowsNoToast()
    {
        Recorder recorder;
        recorder.signedIn = true;
        auto deps = recorder.dependencies();
        // Throws only after the wait, so the failure arrives while the action is suspended. The
        // lambda captures nothing, so its coroutine does not depend on the lambda object staying
        // alive.
        deps.signOut = []() -> QCoro::Task<void> {
            co_await laterTurn();
            throw std::runtime_error("sign-out failed");
        };
        SettingsPageActions actions(std::move(deps));
        const auto outcome = observe(actions.runAccountAction());
        QVERIFY(waitDone(outcome));
        // The exception reaches the caller instead of being swallowed, and the empty list shows
        // that neither the refresh nor the toast came after it.
        QVERIFY(outcome->failed());
        QCOMPARE(recorder.steps, QStringList());
    }

    // Pause and start at login: a refusal text is an error toast while the page is there.
    void refusals_data()
    {
        QTest::addColumn<bool>("startAtLogin");
        QTest::addColumn<std::optional<QString>>("refusal");
        QTest::addColumn<bool>("pageStays");
        QTest::addColumn<QStringList>("steps");
        const QString loginFailure = QStringLiteral("Unable to update the Linux login setting.");
        QTest::newRow("pause accepted")
            << false << std::optional<QString>() << true << QStringList {QStringLiteral("pause:1")};
        QTest::newRow("pause refused")
            << false << std::optional<QString>(QStringLiteral("No.")) << true
            << QStringList {QStringLiteral("pause:1"), QStringLiteral("error:No.")};
        // A refusal of only spaces has nothing to say, so the change is made and no toast follows.
        QTest::newRow("pause refused blank") << false << std::optional<QString>(QStringLiteral(" "))
                                             << true << QStringList {QStringLiteral("pause:1")};
        QTest::newRow("login refused") << true << std::optional<QString>(loginFailure) << true
                                       << QStringList {QStringLiteral("startAtLogin:1"),
                                              QStringLiteral("error:") + loginFailure};
        // The change still runs to its end when the page is gone; only the toast is dropped.
        QTest::newRow("login refused, page gone")
            << true << std::optional<QString>(loginFailure) << false
            << QStringList {QStringLiteral("startAtLogin:1")};
    }
    void refusals()
    {
        QFETCH(bool, startAtLogin);
        QFETCH(std::optional<QString>, refusal);
        QFETCH(bool, pageStays);
        QFETCH(QStringList, steps);
        Recorder recorder;
        recorder.refusal = refusal;
        // These cases go through the controller and not through the actions alone, because the
        // error presenter is set on the controller.
        SettingsPageController page;
        page.setDependencies(recorder.dependencies());
        // Errors go into the same list as the calls, so the comparison also proves that the toast
        // follows the change.
        page.setErrorPresenter([&recorder](const QString &text) {
            recorder.steps << QStringLiteral("error:") + text;
        });
        if (startAtLogin)
            page.updateStartAtLogin(true);
        else
            page.updatePause(true);
        // The change has started but waits for a later turn, so the page goes away exactly while
        // it is under way.
        if (!pageStays)
            page.dispose();
        // The refusal is shown, if at all, on the turn its change finishes.
        QTRY_VERIFY(!recorder.steps.isEmpty());
        QCOMPARE(recorder.steps, steps);
    }

    // A switch is found by its preference key; a key of no switch fails and stores nothing.
    void aSwitchIsForwardedByItsKey()
    {
        Recorder recorder;
        SettingsPageActions actions(recorder.dependencies());
        run(actions.setFlag(QStringLiteral("auto_approve_downloads"), true));
        QCOMPARE(recorder.steps, QStringList {QStringLiteral("auto_approve_downloads:1")});

        // The first key belongs to a real setting, but one that holds a text; the second belongs
        // to none. Both have to fail rather than be sent on as a switch.
        for (const char *key : {"incoming_download_directory", "no_such_setting"}) {
            const auto outcome = observe(actions.setFlag(QString::fromLatin1(key), true));
            QVERIFY(waitDone(outcome));
            // Prints the key when the check fails, since both keys share this line.
            QVERIFY2(outcome->failed(), key);
        }
        QCOMPARE(recorder.steps, QStringList {QStringLiteral("auto_approve_downloads:1")});
    }

    // The dialog's answer is passed in as a bool, so no dialog is needed here. With false nothing
    // may be called, and with true the toast has to wait until the clearing has finished.
    void clearDataOnlyWhenConfirmed_data()
    {
        QTest::addColumn<bool>("confirmed");
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("dismissed") << false << QStringList();
        QTest::newRow("confirmed")
            << true
            << QStringList {QStringLiteral("clearAll"),
                   QStringLiteral("success:") + QString::fromUtf8(texts::kDataCleared)};
    }
    void clearDataOnlyWhenConfirmed()
    {
        QFETCH(bool, confirmed);
        QFETCH(QStringList, steps);
        Recorder recorder;
        SettingsPageActions actions(recorder.dependencies());
        run(actions.clearLocalData(confirmed));
        QCOMPARE(recorder.steps, steps);
    }

    // The reset takes the page away; the success toast is still shown.
    void clearDataToastOutlivesThePage()
    {
        Recorder recorder;
        auto actions = std::make_unique<SettingsPageActions>(recorder.dependencies());
        const auto outcome = observe(actions->clearLocalData(true));
        // Destroyed while the clearing is still pending, as in the unlink case. There the toast is
        // dropped with the page, while here it must still come, so the two flows can't share one
        // rule for a page that is gone.
        actions.reset();
        QVERIFY(waitDone(outcome));
        QCOMPARE(recorder.steps.size(), 2);
        // Only the prefix is checked, because the exact text is already compared in the confirmed
        // case above.
        QVERIFY(recorder.steps.last().startsWith(QStringLiteral("success:")));
    }
};

// No window is opened in these tests, so an application without a GUI is enough; its event loop
// provides the later turns that the fakes wait for.
QTEST_GUILESS_MAIN(TstSettingsPageActions)
#include "tst_settings_page_actions.moc"
