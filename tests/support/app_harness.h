#pragma once

// Runs the application library's real start-up in a test: an offscreen QQuickView (software
// rendering), the scripted FakeHost, a recording crash reporter and tray, the engine on free
// ports with fake DNS-SD, and every file (preferences, database) under a temporary HOME. The
// secure store is the session's Secret Service: run such tests under run-with-keyring.sh.

#include "support/async_test_support.h"
#include "support/engine_test_bed.h"
#include "support/fake_host.h"

#include "app/paxlume_application.h"
#include "app/services/tray_facility.h"
#include "core/services/diagnostics/crash_reporter.h"

#include <QQuickView>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

namespace paxlume::test {

class RecordingCrashReporter final : public CrashReporter {
public:
    struct Report {
        QString kind; // the "kind" tag
        QString message;
        CrashScope scope;
        bool isException = false;
    };
    QList<Report> reports;
    QList<CrashBreadcrumb> breadcrumbs;

    QCoro::Task<void> captureMessage(QString message, CrashLevel, CrashScope scope) override
    {
        reports.append({scope.tags.value(QStringLiteral("kind")), message, scope, false});
        co_return;
    }
    QCoro::Task<void> captureException(CrashException exception, CrashScope scope) override
    {
        reports.append({scope.tags.value(QStringLiteral("kind")), exception.message, scope, true});
        co_return;
    }
    void addBreadcrumb(CrashBreadcrumb breadcrumb) override { breadcrumbs.append(breadcrumb); }
    void setTag(QString, QString) override { }
    void setUser(std::optional<CrashUser>) override { }

    bool hasBreadcrumb(const QString &category) const
    {
        return std::any_of(breadcrumbs.begin(), breadcrumbs.end(),
            [&](const CrashBreadcrumb &crumb) { return crumb.category == category; });
    }
    // Gives the first report of that kind in order of arrival; later ones of the same kind are
    // found only in `reports`.
    std::optional<Report> report(const QString &kind) const
    {
        for (const auto &report : reports) {
            if (report.kind == kind)
                return report;
        }
        return std::nullopt;
    }
};

class HarnessTray final : public TrayFacility {
public:
    bool unavailable = false;
    bool shown = false;
    int removals = 0;

    void setListener(TrayFacilityListener *) override { }
    QCoro::Task<void> setIcon(QString) override
    {
        // `unavailable` is read after this suspension, so the failure reaches the caller through
        // the awaited task on a later turn, and `shown` stays false.
        co_await laterTurn();
        if (unavailable)
            throw TrayUnavailableError();
        shown = true;
    }
    QCoro::Task<void> setToolTip(QString) override { co_return; }
    QCoro::Task<void> setMenu(QList<TrayMenuItem>) override { co_return; }
    void popUpMenu() override { }
    QCoro::Task<void> removeIcon() override
    {
        // Counts calls, whether or not an icon was shown; `shown` keeps its value, so it means
        // "was shown at some time".
        ++removals;
        co_return;
    }
};

class AppHarness {
public:
    static constexpr auto kWindow = "paxlume/window";
    static constexpr auto kStartup = "paxlume/startup";

    AppHarness()
    {
        QStandardPaths::setTestModeEnabled(true);
        // HOME changes for the whole process and must be set before start(), so that paths the
        // application works out from it fall in the temporary folder.
        qputenv("HOME", _home.path().toUtf8());
        host.answerValue(QString::fromLatin1(kWindow), QStringLiteral("showMainWindow"));
        host.answerValue(QString::fromLatin1(kStartup), QStringLiteral("setEnabled"), true);
        view.resize(450, 700);
    }
    // `_home` is declared after `app` and would be destroyed first; the explicit reset ends the
    // application while its files, view and host still exist.
    ~AppHarness() { app.reset(); }

    // Makes the application and starts it.
    void start(std::function<void(AppStartStep)> beforeStep = {})
    {
        AppStartOptions options;
        options.crashReporter = crashReporter;
        options.adjustPlatform = [dnsSd = dnsSd](SyncEnginePlatform &platform) {
            // Ports are picked when the platform is adjusted, which replaces whatever port it
            // held.
            platform.apiPort = freePortPair();
            platform.dnsSd = dnsSd;
        };
        options.makeTrayFacility = [tray = tray] { return tray; };
        // Only records the status: the test process runs on, and an empty `exitStatus` means no
        // exit was asked for.
        options.exitProcess = [this](int status) { exitStatus = status; };
        options.beforeStep = [this, beforeStep](AppStartStep step) {
            // Recorded before the test's callback runs, so the callback finds its own step last in
            // `steps`.
            steps.append(int(step));
            if (beforeStep)
                beforeStep(step);
        };
        app = std::make_unique<PaxlumeApplication>(host.library(), view, std::move(options));
        app->start();
    }

    QString homePath() const { return _home.path(); }

    FakeHost host;
    QQuickView view;
    std::shared_ptr<RecordingCrashReporter> crashReporter
        = std::make_shared<RecordingCrashReporter>();
    std::shared_ptr<HarnessTray> tray = std::make_shared<HarnessTray>();
    std::shared_ptr<FakeDnsSdBackend> dnsSd = std::make_shared<FakeDnsSdBackend>();
    QList<int> steps;
    std::optional<int> exitStatus;
    std::unique_ptr<PaxlumeApplication> app;

private:
    QTemporaryDir _home;
};

} // namespace paxlume::test
