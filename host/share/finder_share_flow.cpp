/*
 * Carries a file selection from the service entry to a share panel, and from the panel's choice to
 * one of two queues. sendFiles() stores a pending request on a later turn, and
 * attemptPendingFinderSharePresentation() retries on a timer until the channels exist. The panel
 * then opens at once with the cached devices while a coroutine asks for fresh ones; both that
 * reply and the library's own updates replace the cache and are passed to the open panel. A choice
 * writes the queue first and notifies afterwards, because the notification makes the library read
 * the queue.
 */
#include "host/share/finder_share_flow.h"

#include "channels/channel_errors.h"
#include "channels/channel_value.h"
#include "contract/host_channels.h"
#include "core/async/later.h"
#include "core/async/spawn.h"
#include "host/host_log.h"

#include <QFileInfo>
#include <QLocale>
#include <QMimeDatabase>
#include <QTimer>

#include <memory>

#include <sys/stat.h>

namespace paxlume::host {

namespace {

const QString kSharePanelAlertQueue = QStringLiteral("Unable to queue share");
const QString kSharePanelAlertPrepare = QStringLiteral("Unable to prepare share");

// Accepts a target whole or not at all. Kinds are checked before converting, since QVariant would
// otherwise turn other types into text or bools without complaint.
std::optional<FinderShareTarget> readTarget(const QVariant &value)
{
    if (channelValueKind(value) != ChannelValueKind::Map)
        return std::nullopt;
    const auto map = value.toMap();
    const auto text = [&map](const QString &key) -> std::optional<QString> {
        const auto field = map.value(key);
        if (channelValueKind(field) != ChannelValueKind::String)
            return std::nullopt;
        return field.toString();
    };
    const auto flag = [&map](const QString &key) -> std::optional<bool> {
        const auto field = map.value(key);
        if (channelValueKind(field) != ChannelValueKind::Bool)
            return std::nullopt;
        return field.toBool();
    };
    const auto deviceId = text(share_panel_channel::kDeviceId);
    const auto displayName = text(share_panel_channel::kDisplayName);
    const auto platform = text(share_panel_channel::kPlatform);
    const auto isConnected = flag(share_panel_channel::kIsConnected);
    const auto isReachable = flag(share_panel_channel::kIsReachable);
    // An empty platform passes, unlike an empty id or name; it only has to be a string.
    if (!deviceId || deviceId->isEmpty() || !displayName || displayName->isEmpty() || !platform
        || !isConnected || !isReachable)
        return std::nullopt;
    return FinderShareTarget {*deviceId, *displayName, *platform, *isConnected, *isReachable};
}

// Tries the MIME type's description, then the extension in capitals, then a fixed word: an unknown
// extension as in "a.qqz" gives "QQZ", and a name without any gives "File".
QString fileKind(const QString &path)
{
    static const QMimeDatabase database;
    // By name only: the selection may be a FIFO or a slow mount, nothing is read.
    const auto type = database.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    if (type.isValid() && !type.isDefault() && !type.comment().isEmpty())
        return type.comment();
    const QString extension = QFileInfo(path).suffix();
    if (!extension.isEmpty())
        return extension.toUpper();
    return QStringLiteral("File");
}

} // namespace

std::optional<FinderShareTargetSnapshot> FinderShareTargetSnapshot::read(const QVariant &value)
{
    if (channelValueKind(value) != ChannelValueKind::Map)
        return std::nullopt;
    const auto map = value.toMap();
    const auto onboarded = map.value(share_panel_channel::kIsOnboarded);
    if (channelValueKind(onboarded) != ChannelValueKind::Bool)
        return std::nullopt;
    FinderShareTargetSnapshot snapshot;
    snapshot.isOnboarded = onboarded.toBool();
    const auto targets = map.value(share_panel_channel::kTargets);
    // A missing or mistyped target list still gives a snapshot, with no targets; only a bad
    // `isOnboarded` makes the whole reading fail.
    if (channelValueKind(targets) != ChannelValueKind::List)
        return snapshot;
    const auto list = targets.toList();
    // A list that holds anything but maps reads as empty.
    for (const auto &element : list) {
        // This check runs over the whole list before any target is read. A valid map next to a
        // string gives no targets, whereas a valid map next to one lacking its id gives one
        // target.
        if (channelValueKind(element) != ChannelValueKind::Map)
            return FinderShareTargetSnapshot {snapshot.isOnboarded, {}};
    }
    for (const auto &element : list) {
        if (auto target = readTarget(element))
            snapshot.targets.append(*target);
    }
    return snapshot;
}

FinderShareSummary finderSharePreviewSummary(const QList<QUrl> &selectedURLs)
{
    // No preview path is given for several items, which makes the panel show its generic icon for
    // multiple documents.
    if (selectedURLs.size() > 1)
        return {QStringLiteral("%1 items selected").arg(selectedURLs.size()),
            QStringLiteral("Preparing files to send"), std::nullopt};
    const QString path = selectedURLs.value(0).toLocalFile();
    const QString name = QFileInfo(path).fileName();
    struct stat status { };
    // stat() follows symbolic links, so a link to a folder is shown as a folder, and it does not
    // open the file, so a FIFO cannot block it. If it fails, the summary merely goes without a
    // size.
    const bool known = ::stat(QFile::encodeName(path).constData(), &status) == 0;
    if (known && S_ISDIR(status.st_mode))
        return {name, QStringLiteral("Folder"), path};
    QString subtitle = fileKind(path);
    // Empty files show their kind alone. The fixed English locale and SI units make 1500000 bytes
    // read "1.5 MB" whatever the user's locale.
    if (known && status.st_size >= 1) {
        const QLocale english(QLocale::English, QLocale::UnitedStates);
        subtitle += QStringLiteral(" · ")
            + english.formattedDataSize(status.st_size, 1, QLocale::DataSizeSIFormat);
    }
    if (subtitle.isEmpty())
        subtitle = QStringLiteral("File");
    return {name, subtitle, path};
}

// -- FinderShareFlow ------------------------------------------------------------------------------

FinderShareFlow::FinderShareFlow(PendingShareQueues &queues, Host host, QObject *parent)
    : QObject(parent)
    , _queues(queues)
    , _host(std::move(host))
{
}

FinderShareFlow::~FinderShareFlow() = default;

void FinderShareFlow::addMethods(MethodTable &table)
{
    table.add(share_panel_channel::kUpdateFinderShareTargets,
        [this](const QVariant &arguments, MethodReply reply) {
            // Arguments that cannot be read clear the cache rather than keep the old one, and an
            // open panel then gets an empty list.
            _cache = FinderShareTargetSnapshot::read(arguments);
            _updateOpenPanel();
            reply.success();
        });
}

bool FinderShareFlow::sendFiles(
    const QList<QUrl> &urls, const std::optional<QString> &activationToken)
{
    qCInfo(lcHost) << "Paxlume service invoked from the file manager.";
    _host.dropPendingWindowPresentation();
    QList<QUrl> files;
    for (const auto &url : urls) {
        if (url.isLocalFile())
            files.append(url);
    }
    if (files.isEmpty()) {
        qCWarning(lcHost) << "Paxlume service invocation did not include any file URLs.";
        return false;
    }
    PendingFinderShareRequest request {files, finderSharePreviewSummary(files), activationToken};
    // The result is returned before anything is shown. A newer request overwrites one still
    // waiting, so only the latest selection gets a panel.
    postLater([self = QPointer(this), request = std::move(request)] {
        if (!self)
            return;
        self->_pendingRequest = request;
        self->attemptPendingFinderSharePresentation(0);
    });
    return true;
}

void FinderShareFlow::attemptPendingFinderSharePresentation(int attempt)
{
    // Two quick requests start two retry chains; the first to find the channels shows the stored
    // request, and the other ends here.
    if (!_pendingRequest)
        return;
    if (_host.channelsConfigured()) {
        // The request is taken out before the panel is shown, so another attempt running meanwhile
        // cannot show it twice.
        const auto request = std::move(*_pendingRequest);
        _pendingRequest.reset();
        _showFinderSharePanel(request);
        return;
    }
    _host.configureChannelsWhenReady();
    // Tested again because the host call may have led back into this method and used up the
    // request.
    if (!_pendingRequest)
        return;
    if (attempt >= kLastPresentationAttempt) {
        qCWarning(lcHost) << "Paxlume share panel timed out waiting for the application library's "
                             "channels.";
        return;
    }
    QTimer::singleShot(_host.retryInterval, this, [self = QPointer(this), attempt] {
        if (self)
            self->attemptPendingFinderSharePresentation(attempt + 1);
    });
}

void FinderShareFlow::_showFinderSharePanel(const PendingFinderShareRequest &request)
{
    const auto &urls = request.selectedURLs;
    _host.dropPendingWindowPresentation();
    // The old panel only starts to close here; it finishes on its own timer, after the new one has
    // been stored.
    if (_panel)
        _panel->closeHostIfNeeded();

    const auto targets = _cache ? _cache->targets : QList<FinderShareTarget>();
    // An empty cached list counts as loading too, so the panel does not claim that there are no
    // devices before the refresh has answered.
    const bool loading = !_cache || _cache->targets.isEmpty();
    const auto anchor = _host.anchorFor(urls);

    // Only this panel's own close drops it; a newer panel shown meanwhile stays stored.
    auto closing = std::make_shared<QPointer<FinderSharePopoverController>>();
    // The callback is built before the controller exists, so it reaches it through `closing`,
    // which is filled right after construction. The controller runs this callback from its own
    // timer handler, hence deleteLater(): deleting it directly would destroy an object still
    // executing.
    auto onClose = [self = QPointer(this), closing] {
        if (!self)
            return;
        if (self->_panel == *closing)
            self->_panel.clear();
        if (*closing)
            (*closing)->deleteLater();
    };
    // The flow is the parent, so a panel still open is destroyed with it. The callbacks hold their
    // own copy of the URLs because `request` need not outlive this call.
    auto *controller = new FinderSharePopoverController(
        request.summary, targets, loading, anchor,
        [self = QPointer(this), urls](const QString &deviceId) {
            if (self)
                self->_handleFinderShareTargetSelection(deviceId, urls);
        },
        [self = QPointer(this), urls] {
            if (self)
                self->_openFinderShareInMainWindow(urls);
        },
        std::move(onClose), _host.screens, this);
    *closing = controller;
    _panel = controller;
    controller->present(request.activationToken);
    spawn(_refreshFinderShareTargetCache(), QStringLiteral("refresh share targets"));
}

QCoro::Task<void> FinderShareFlow::_refreshFinderShareTargetCache()
{
    if (!_host.requestTargets)
        co_return;
    // Taken before the first suspension: after co_await the flow may be gone, and each path below
    // tests the token before it touches a member.
    auto alive = _aliveGuard.token();
    try {
        const QVariant reply = co_await _host.requestTargets();
        if (!alive)
            co_return;
        // A reply that is not a map keeps the old cache; a map that cannot be read clears it.
        if (channelValueKind(reply) == ChannelValueKind::Map)
            _cache = FinderShareTargetSnapshot::read(reply);
    } catch (const PlatformException &error) {
        if (!alive)
            co_return;
        const QString message = error.message().isEmpty() ? error.code() : error.message();
        qCWarning(lcHost).noquote() << "Paxlume share target refresh failed:" << message;
    } catch (const std::exception &) {
        // No handler, or a broken reply: the cache stays.
        if (!alive)
            co_return;
    }
    // Runs after a failed request as well, which ends the panel's loading state with whatever the
    // cache holds.
    _updateOpenPanel();
}

void FinderShareFlow::_updateOpenPanel()
{
    if (!_panel || _panel->didClose())
        return;
    _panel->updateTargets(_cache ? _cache->targets : QList<FinderShareTarget>());
}

// Returns the error, or nothing on success. If the manifests cannot be made, the queue is not
// written at all.
std::optional<FileIngressError> FinderShareFlow::_queue(
    const QList<QUrl> &urls, const QString &queue, const QString &deviceId)
{
    const auto manifests = finderShareManifests(urls);
    if (!manifests.ok())
        return manifests.error();
    const auto written = _queues.writePendingShareBatch(manifests.value(), queue, deviceId);
    if (!written.ok())
        return written.error();
    return std::nullopt;
}

void FinderShareFlow::_handleFinderShareTargetSelection(
    const QString &deviceId, const QList<QUrl> &urls)
{
    // When the dispatch cannot be queued, the selection is offered as drafts in the main window
    // instead. That second attempt writes another queue and may raise an alert of its own.
    if (const auto error = _queue(urls, PendingShareQueues::kDispatches, deviceId)) {
        qCWarning(lcHost).noquote()
            << "Paxlume failed to queue file manager share dispatch:" << error->message;
        _host.alert(kSharePanelAlertQueue, error->message);
        _openFinderShareInMainWindow(urls);
        return;
    }
    if (_panel)
        _panel->closeHostIfNeeded();
    _host.notifyPendingFileIngress(false);
}

void FinderShareFlow::_openFinderShareInMainWindow(const QList<QUrl> &urls)
{
    // On failure the panel is not closed and nothing is notified, so the user can still choose
    // again.
    if (const auto error = _queue(urls, PendingShareQueues::kShares, {})) {
        qCWarning(lcHost).noquote()
            << "Paxlume failed to queue file manager share batch:" << error->message;
        _host.alert(kSharePanelAlertPrepare, error->message);
        return;
    }
    if (_panel)
        _panel->closeHostIfNeeded();
    _host.notifyPendingFileIngress(true);
}

} // namespace paxlume::host
