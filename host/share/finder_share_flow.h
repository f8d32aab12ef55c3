#pragma once

// "Send with Paxlume": files handed over by the file manager (through the command line and the
// single-instance socket) open the share panel beside the pointer, listing the devices that the
// application library last published on "paxlume/share_panel". A chosen device gets the
// selection queued for it ("IncomingShareDispatches") and the window stays hidden; "Open
// Paxlume" queues it as drafts ("IncomingShares") and shows the window. Either way the library
// hears "pending" and reads the queue.

#include "core/async/alive_guard.h"
#include "host/channel_registry.h"
#include "host/file_ingress/pending_share_queue.h"
#include "host/share/finder_share_anchor.h"
#include "host/share/finder_share_panel.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace paxlume::host {

struct PendingFinderShareRequest {
    QList<QUrl> selectedURLs;
    FinderShareSummary summary;
    // The activation token of the start that handed the files over, for the panel's focus.
    std::optional<QString> activationToken;
};

struct FinderShareTargetSnapshot {
    bool isOnboarded = false;
    QList<FinderShareTarget> targets;

    // The library's map; none when `isOnboarded` is missing or not a bool. Targets that lack a
    // key, hold another type or have an empty id or name are dropped; the rest keep their order.
    static std::optional<FinderShareTargetSnapshot> read(const QVariant &value);
};

// The panel's heading for a selection: "<n> items selected", a folder's name, or a file's name
// with its kind and size.
FinderShareSummary finderSharePreviewSummary(const QList<QUrl> &selectedURLs);

class FinderShareFlow : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kPresentationRetryInterval {120};
    // Attempts 0 to 60 (about 7.2 s) before the time-out line; the request stays pending.
    static constexpr int kLastPresentationAttempt = 60;

    struct Host {
        // True once the channels exist; the share panel channel is one of them.
        std::function<bool()> channelsConfigured;
        std::function<void()> configureChannelsWhenReady;
        // "getFinderShareTargets" on the library's side of "paxlume/share_panel".
        std::function<QCoro::Task<QVariant>()> requestTargets;
        // Drops a main-window presentation still being retried.
        std::function<void()> dropPendingWindowPresentation;
        // "pending" on "paxlume/file_ingress_events", and the main window when asked.
        std::function<void(bool openMainWindow)> notifyPendingFileIngress;
        // An informational alert with "OK".
        std::function<void(const QString &title, const QString &message)> alert;
        // Where the next panel points.
        std::function<FinderShareAnchor(const QList<QUrl> &)> anchorFor;
        std::function<ScreenLayout()> screens = &ScreenLayout::current;
        std::chrono::milliseconds retryInterval = kPresentationRetryInterval;
    };

    FinderShareFlow(PendingShareQueues &queues, Host host, QObject *parent = nullptr);
    ~FinderShareFlow() override;

    // "updateFinderShareTargets" on "paxlume/share_panel".
    void addMethods(MethodTable &table);

    // The service entry: file URLs (others dropped) become the pending request, shown as soon as
    // the channels exist; the panel takes the focus with `activationToken` when one is given.
    // False (and logged) when none is a file URL.
    bool sendFiles(
        const QList<QUrl> &urls, const std::optional<QString> &activationToken = std::nullopt);
    void attemptPendingFinderSharePresentation(int attempt);

    bool hasPendingRequest() const { return _pendingRequest.has_value(); }
    const std::optional<FinderShareTargetSnapshot> &cachedSnapshot() const { return _cache; }
    // The open (or closing) panel, none once it has closed.
    FinderSharePopoverController *panel() const { return _panel; }

private:
    void _showFinderSharePanel(const PendingFinderShareRequest &request);
    void _handleFinderShareTargetSelection(const QString &deviceId, const QList<QUrl> &urls);
    void _openFinderShareInMainWindow(const QList<QUrl> &urls);
    QCoro::Task<void> _refreshFinderShareTargetCache();
    void _updateOpenPanel();
    std::optional<FileIngressError> _queue(
        const QList<QUrl> &urls, const QString &queue, const QString &deviceId);

    PendingShareQueues &_queues;
    Host _host;
    std::optional<PendingFinderShareRequest> _pendingRequest;
    std::optional<FinderShareTargetSnapshot> _cache;
    QPointer<FinderSharePopoverController> _panel;
    AliveGuard _aliveGuard;
};

} // namespace paxlume::host
