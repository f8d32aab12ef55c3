/*
 * Connects the application to its host over message channels for the clipboard, notifications,
 * incoming files and network changes. Calls go out through a Messenger as a method name with
 * arguments, and an answer that is used is checked for its kind before it becomes a C++ value.
 * Events come in through streams that the bridges set up in their constructors, which turn raw
 * values into typed ones. A native download uses both paths: its outcome is the answer to the
 * call, while its progress arrives as events, matched by request id in a shared Downloads table.
 */
#include "core/services/platform_channels.h"
#include "core/logging.h"

#include "channels/channel_errors.h"
#include "channels/channel_value.h"
#include "contract/host_channels.h"
#include "core/services/file_ingress_native_downloader.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHash>
#include <QMimeData>

#include <exception>

namespace paxlume {

namespace {

bool isKind(const QVariant &value, ChannelValueKind kind)
{
    return channelValueKind(value) == kind;
}

QString textOr(const QVariantMap &map, const QString &key, const QString &fallback)
{
    // A missing key and a value of another kind are treated alike: a number under the key gives
    // the fallback, not its digits.
    const auto value = map.value(key);
    return isKind(value, ChannelValueKind::String) ? value.toString() : fallback;
}

// A number cut to a whole number; 0 when missing or not a number (NaN and infinities too).
qint64 wholeNumber(const QVariant &value)
{
    switch (channelValueKind(value)) {
    case ChannelValueKind::Integer:
        return value.toLongLong();
    case ChannelValueKind::Double:
        return truncateToWhole(value.toDouble());
    default:
        return 0;
    }
}

QVariant optionalText(const std::optional<QString> &text)
{
    // An absent text becomes an invalid QVariant, so its key stays in the argument map without a
    // value instead of being left out.
    return text ? QVariant(*text) : QVariant();
}

// For the operations whose missing channel is ignored.
QCoro::Task<void> invokeIgnoringMissingChannel(
    Messenger messenger, QString channel, QString method, QVariant arguments)
{
    // The parameters are taken by value because callers return this task without awaiting it:
    // references to their locals would dangle once the coroutine is suspended. Exceptions other
    // than a missing channel still reach whoever awaits the task.
    try {
        co_await messenger.invokeMethod(channel, method, arguments);
    } catch (const MissingChannelException &) {
    }
}

QCoro::Task<void> invokeDiscardingValue(
    Messenger messenger, QString channel, QString method, QVariant arguments)
{
    // The answer is dropped but exceptions are not: a missing channel surfaces at the caller,
    // unlike in invokeIgnoringMissingChannel.
    co_await messenger.invokeMethod(channel, method, arguments);
}

QCoro::Task<bool> askNotificationPermission(Messenger messenger)
{
    const QVariant answer = co_await messenger.invokeMethod(
        channel::kNotifications, notifications_channel::kRequestPermission);
    // A null answer counts as a refusal, whereas an answer of another kind is an error and not a
    // "no".
    if (isKind(answer, ChannelValueKind::Null))
        co_return false;
    if (!isKind(answer, ChannelValueKind::Bool))
        throw UnexpectedReplyError("requestPermission answered with a value that is not a flag.");
    co_return answer.toBool();
}

template <typename Manifest>
QCoro::Task<QList<Manifest>> consumeShareQueue(Messenger messenger, QString method)
{
    // Carries the missing channel out of the handler, so that it and a null answer share one path
    // and both give an empty list.
    bool channelMissing = false;
    QVariant answer;
    try {
        answer = co_await messenger.invokeMethod(channel::kFileIngress, method);
    } catch (const MissingChannelException &) {
        channelMissing = true;
    }
    QList<Manifest> manifests;
    if (channelMissing || isKind(answer, ChannelValueKind::Null))
        co_return manifests;
    if (!isKind(answer, ChannelValueKind::List))
        throw UnexpectedReplyError("The pending-share answer is not a list.");
    // Elements are judged one by one: from a readable map, a text and a map that
    // Manifest::fromJson rejects with JsonFormatError, the caller gets one manifest.
    for (const auto &element : answer.toList()) {
        if (!isKind(element, ChannelValueKind::Map))
            continue;
        try {
            manifests.append(Manifest::fromJson(channelValueToJson(element)));
        } catch (const JsonFormatError &error) {
            // The host has already removed the queue files: failing the whole answer would lose
            // every share of the batch, so only this one is dropped.
            qCDebug(lcPlatformChannels).noquote()
                << QStringLiteral("Paxlume skipped a pending share that cannot be read: %1")
                       .arg(QString::fromUtf8(error.what()));
        }
    }
    co_return manifests;
}

ServiceAction readServiceAction(const QVariant &event)
{
    // The starting value is also the answer for an event that is not a map. A map without an
    // action keeps the name "unknown" but still has its params read, while an action of a wrong
    // kind throws, which NotificationBridge turns into a stream error.
    ServiceAction action {QStringLiteral("unknown"), {}};
    if (!isKind(event, ChannelValueKind::Map))
        return action;
    const auto map = event.toMap();
    const auto name = map.value(notifications_channel::kAction);
    if (isKind(name, ChannelValueKind::String))
        action.action = name.toString();
    else if (!isKind(name, ChannelValueKind::Null))
        throw UnexpectedReplyError("A notification action that is not text.");
    const auto params = map.value(notifications_channel::kParams);
    if (isKind(params, ChannelValueKind::Map))
        action.params = params.toMap();
    return action;
}

// Reaches the clipboard through Qt itself, for use when the host offers no clipboard channel.
// QGuiApplication::clipboard() needs a GUI application, so both methods test the running instance
// first: under a plain QCoreApplication, or none, writing does nothing and reading gives nullopt.
class ToolkitClipboard final : public ClipboardFallback {
public:
    void writeText(const QString &text) override
    {
        if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            QGuiApplication::clipboard()->setText(text);
    }

    std::optional<QString> readText() override
    {
        if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            return std::nullopt;
        // The clipboard keeps ownership of this object, so the text is copied out at once and the
        // pointer is not kept.
        const QMimeData *data = QGuiApplication::clipboard()->mimeData();
        if (!data || !data->hasText())
            return std::nullopt;
        return data->text();
    }
};

} // namespace

Json channelValueToJson(const QVariant &value)
{
    // Lists and maps are converted recursively, so one unsupported value at any depth makes the
    // whole conversion throw. The Unsupported case leaves the switch to reach that throw at the
    // end.
    switch (channelValueKind(value)) {
    case ChannelValueKind::Null:
        return nullptr;
    case ChannelValueKind::Bool:
        return value.toBool();
    case ChannelValueKind::Integer:
        return value.toLongLong();
    case ChannelValueKind::Double:
        return value.toDouble();
    case ChannelValueKind::String:
        return toStdString(value.toString());
    case ChannelValueKind::Bytes: {
        // Bytes stay a binary JSON value and are not turned into text, as they need not be valid
        // UTF-8.
        const auto bytes = value.toByteArray();
        return Json::binary(std::vector<std::uint8_t>(bytes.cbegin(), bytes.cend()));
    }
    case ChannelValueKind::List: {
        Json array = Json::array();
        for (const auto &element : value.toList())
            array.push_back(channelValueToJson(element));
        return array;
    }
    case ChannelValueKind::Map: {
        Json object = Json::object();
        const auto map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object[toStdString(it.key())] = channelValueToJson(it.value());
        return object;
    }
    case ChannelValueKind::Unsupported:
        break;
    }
    throw JsonTypeError("A value that is not a channel value");
}

namespace {

// Lenient: texts "" and the size 0 when missing or not of their kind; the size is any number
// cut to a whole number.
NativeReceiveDownloadResult readNativeReceiveDownloadResult(const QVariantMap &map)
{
    NativeReceiveDownloadResult result;
    result.tempPath = textOr(map, file_ingress_channel::kTempPath, {});
    result.fileName = textOr(map, file_ingress_channel::kFileName, {});
    result.fileSizeBytes = wholeNumber(map.value(file_ingress_channel::kFileSizeBytes));
    result.checksumSha256 = textOr(map, file_ingress_channel::kChecksumSha256, {});
    // The MIME type is treated differently from the texts above: when missing or of another kind
    // it stays unset, so a caller can tell "not given" from an empty text.
    const auto mimeType = map.value(file_ingress_channel::kMimeType);
    if (isKind(mimeType, ChannelValueKind::String))
        result.mimeType = mimeType.toString();
    return result;
}

} // namespace

std::shared_ptr<ClipboardFallback> ClipboardFallback::toolkit()
{
    // The object holds no state of its own, so separate instances act on the same application
    // clipboard.
    return std::make_shared<ToolkitClipboard>();
}

// -- Clipboard ------------------------------------------------------------------------------------

ClipboardPlatformBridge::ClipboardPlatformBridge(
    Messenger messenger, std::shared_ptr<ClipboardFallback> fallback)
    : _messenger(messenger)
    , _fallback(std::move(fallback))
    , _changes(messenger.eventStream(channel::kClipboardEvents),
          {[](const QVariant &event, Broadcaster<QString> &out) {
               // Events that are not text are dropped without an error, so listeners receive
               // nothing for them.
               if (isKind(event, ChannelValueKind::String))
                   out.add(event.toString());
           },
              {}})
{
}

QCoro::Task<void> ClipboardPlatformBridge::startMonitoring()
{
    // Without a clipboard channel the task finishes normally, so a caller cannot tell from it
    // whether monitoring has really begun.
    return invokeIgnoringMissingChannel(
        _messenger, channel::kClipboard, clipboard_channel::kStartMonitoring, {});
}

QCoro::Task<void> ClipboardPlatformBridge::stopMonitoring()
{
    return invokeIgnoringMissingChannel(
        _messenger, channel::kClipboard, clipboard_channel::kStopMonitoring, {});
}

QCoro::Task<void> ClipboardPlatformBridge::writeText(QString text, bool isSensitive)
{
    // Copied before the first wait: the bridge is not needed while the host answers.
    Messenger messenger = _messenger;
    const std::shared_ptr<ClipboardFallback> fallback = _fallback;
    // Built before the co_await: GCC 12 miscompiles braced initialiser lists inside one.
    const QVariantMap arguments {
        {clipboard_channel::kText, text}, {clipboard_channel::kIsSensitive, isSensitive}};
    bool channelMissing = false;
    try {
        co_await messenger.invokeMethod(
            channel::kClipboard, clipboard_channel::kWriteText, arguments);
    } catch (const MissingChannelException &) {
        channelMissing = true;
    }
    // The fallback steps in just for a missing channel. When the host has the channel but the call
    // fails, the exception has already left the method and the toolkit clipboard stays untouched.
    if (channelMissing && fallback)
        fallback->writeText(text);
}

QCoro::Task<std::optional<QString>> ClipboardPlatformBridge::readText() const
{
    // From the first wait on, the method uses these copies and its own locals, so it too can
    // finish after the bridge is gone.
    Messenger messenger = _messenger;
    const std::shared_ptr<ClipboardFallback> fallback = _fallback;
    bool channelMissing = false;
    QVariant answer;
    try {
        answer = co_await messenger.invokeMethod(channel::kClipboard, clipboard_channel::kReadText);
    } catch (const MissingChannelException &) {
        channelMissing = true;
    }
    if (channelMissing)
        co_return fallback ? fallback->readText() : std::nullopt;
    // A null answer means there is no text and ends here; the fallback is not asked, because the
    // host did reply.
    if (isKind(answer, ChannelValueKind::Null))
        co_return std::nullopt;
    if (!isKind(answer, ChannelValueKind::String))
        throw UnexpectedReplyError("readText answered with a value that is not text.");
    co_return answer.toString();
}

// -- Notifications --------------------------------------------------------------------------------

NotificationBridge::NotificationBridge(Messenger messenger)
    : _messenger(messenger)
    , _actions(messenger.eventStream(channel::kNotificationActions),
          {[](const QVariant &event, Broadcaster<ServiceAction> &out) {
               // An unreadable event becomes an error on the stream, so the exception does not
               // escape into the code that delivers events, and listeners still learn of it.
               try {
                   out.add(readServiceAction(event));
               } catch (const UnexpectedReplyError &) {
                   out.addError(std::current_exception());
               }
           },
              [](std::exception_ptr error, Broadcaster<ServiceAction> &out) {
                  out.addError(error);
              }})
{
}

QCoro::Task<void> NotificationBridge::showTransferNotification(
    QString fileName, QString sourceLabel, QString transferId)
{
    // This is a plain function and not a coroutine, so the argument map is complete before the
    // task exists, and the braced list stays outside any co_await. The other show and cancel
    // methods of this class follow the same pattern.
    return invokeDiscardingValue(_messenger, channel::kNotifications,
        notifications_channel::kShowTransferNotification,
        QVariantMap {{notifications_channel::kTransferId, transferId},
            {notifications_channel::kFileName, fileName},
            {notifications_channel::kSourceLabel, sourceLabel}});
}

QCoro::Task<void> NotificationBridge::showPairingRequestNotification(
    QString requesterName, QString requesterPlatform, QString sessionId)
{
    // The session id is what ties this notification to a later cancelPairingRequestNotification,
    // which sends nothing else to identify it.
    return invokeDiscardingValue(_messenger, channel::kNotifications,
        notifications_channel::kShowPairingRequestNotification,
        QVariantMap {{notifications_channel::kSessionId, sessionId},
            {notifications_channel::kRequesterName, requesterName},
            {notifications_channel::kRequesterPlatform, requesterPlatform}});
}

QCoro::Task<void> NotificationBridge::showSuccessNotification(
    QString fileName, QString savedPath, std::optional<QString> mimeType)
{
    return invokeDiscardingValue(_messenger, channel::kNotifications,
        notifications_channel::kShowSuccessNotification,
        QVariantMap {{notifications_channel::kFileName, fileName},
            {notifications_channel::kSavedPath, savedPath},
            {notifications_channel::kMimeType, optionalText(mimeType)}});
}

QCoro::Task<void> NotificationBridge::cancelNotification(QString notificationId)
{
    return invokeDiscardingValue(_messenger, channel::kNotifications,
        notifications_channel::kCancelNotification,
        QVariantMap {{notifications_channel::kNotificationId, notificationId}});
}

QCoro::Task<void> NotificationBridge::cancelPairingRequestNotification(QString sessionId)
{
    return invokeDiscardingValue(_messenger, channel::kNotifications,
        notifications_channel::kCancelPairingRequestNotification,
        QVariantMap {{notifications_channel::kSessionId, sessionId}});
}

QCoro::Task<bool> NotificationBridge::requestPermission()
{
    return askNotificationPermission(_messenger);
}

// -- File ingress ---------------------------------------------------------------------------------

struct FileIngressPlatformBridge::Downloads {
    // Progress callbacks of the running native downloads, by request id.
    QHash<QString, DownloadProgressCallback> progress;
    // The receive-event listener: started by the first download, kept from then on.
    Subscription receiveEvents;

    void onReceiveEvent(const QVariant &event) const
    {
        if (!isKind(event, ChannelValueKind::Map))
            return;
        const auto map = event.toMap();
        const auto requestId = textOr(map, file_ingress_channel::kRequestId, {});
        if (requestId.isEmpty())
            return;
        // "headers", "first_byte", "complete" and "error" only report; the outcome is the
        // answer to the download call.
        if (textOr(map, file_ingress_channel::kStage, {}) != file_ingress_channel::kProgressStage)
            return;
        // value() returns a copy, which keeps the function alive while it runs even if it cancels
        // its own download and so removes its entry. An unknown or finished id yields an empty
        // function and the event is ignored.
        const auto callback = progress.value(requestId);
        // Counts go through the lenient reader: 512.9 bytes received and no total call this with
        // 512 and 0.
        if (callback)
            callback(wholeNumber(map.value(file_ingress_channel::kBytesReceived)),
                wholeNumber(map.value(file_ingress_channel::kTotalBytes)));
    }
};

// The payload of an ingress event is discarded and a bare Unit sent on, so listeners learn that
// something happened but not what. Errors of the stream are forwarded.
FileIngressPlatformBridge::FileIngressPlatformBridge(Messenger messenger)
    : _messenger(messenger)
    , _events(messenger.eventStream(channel::kFileIngressEvents),
          {[](const QVariant &, Broadcaster<Unit> &out) { out.add(Unit {}); },
              [](std::exception_ptr error, Broadcaster<Unit> &out) { out.addError(error); }})
    , _downloads(std::make_shared<Downloads>())
{
}

QCoro::Task<QList<NativeShareManifest>> FileIngressPlatformBridge::consumePendingShares()
{
    return consumeShareQueue<NativeShareManifest>(
        _messenger, file_ingress_channel::kConsumePendingShares);
}

QCoro::Task<QList<NativeShareDispatchManifest>>
FileIngressPlatformBridge::consumePendingShareDispatches()
{
    return consumeShareQueue<NativeShareDispatchManifest>(
        _messenger, file_ingress_channel::kConsumePendingShareDispatches);
}

QCoro::Task<void> FileIngressPlatformBridge::openSavedFile(
    std::optional<QString> mimeType, QString savedPath) const
{
    // A missing channel is swallowed here, so to the caller it looks the same as a file that was
    // opened.
    return invokeIgnoringMissingChannel(_messenger, channel::kFileIngress,
        file_ingress_channel::kOpenSavedFile,
        QVariantMap {{file_ingress_channel::kSavedPath, savedPath},
            {file_ingress_channel::kMimeType, optionalText(mimeType)}});
}

QCoro::Task<void> FileIngressPlatformBridge::revealSavedFile(QString savedPath) const
{
    return invokeIgnoringMissingChannel(_messenger, channel::kFileIngress,
        file_ingress_channel::kRevealSavedFile,
        QVariantMap {{file_ingress_channel::kSavedPath, savedPath}});
}

QCoro::Task<void> FileIngressPlatformBridge::unregisterDirectTransfer(QString transferId)
{
    return invokeIgnoringMissingChannel(_messenger, channel::kFileIngress,
        file_ingress_channel::kUnregisterDirectTransfer,
        QVariantMap {{file_ingress_channel::kTransferId, transferId}});
}

std::shared_ptr<NativeTransferDownloader> FileIngressPlatformBridge::nativeDownloader() const
{
    // In a const method weak_from_this() points to a const bridge, hence the cast to the type the
    // downloader takes. lock() gives null when no shared_ptr owns the bridge, and the caller then
    // gets no downloader.
    auto self = std::const_pointer_cast<FileIngressPlatformBridge>(weak_from_this().lock());
    if (!self)
        return nullptr;
    return std::make_shared<FileIngressNativeDownloader>(std::move(self));
}

void FileIngressPlatformBridge::_ensureReceiveListener()
{
    // Makes the call repeatable: later downloads reuse the running subscription, and one that is
    // no longer active is replaced.
    if (_downloads->receiveEvents.isActive())
        return;
    // The subscription lives inside Downloads and holds this callback, so a shared_ptr captured
    // here would form a cycle and keep Downloads alive for good. With the weak pointer, an event
    // that comes too late finds nothing and is ignored.
    std::weak_ptr<Downloads> downloads = _downloads;
    _downloads->receiveEvents = _messenger.eventStream(channel::kFileIngressReceiveEvents)
                                    .listen([downloads](const QVariant &event) {
                                        if (auto alive = downloads.lock())
                                            alive->onReceiveEvent(event);
                                    });
}

QCoro::Task<std::optional<NativeReceiveDownloadResult>>
FileIngressPlatformBridge::downloadDirectTransfer(
    NativeDownloadRequest request, DownloadProgressCallback onProgress)
{
    // Listener and callback are in place before the host is asked to start, so that even the first
    // progress event finds its entry. Request ids must differ between running downloads, as a
    // second insert under the same id replaces the first callback.
    _ensureReceiveListener();
    _downloads->progress.insert(request.requestId, std::move(onProgress));
    // The headers are copied into a QVariantMap so that they can travel as a nested map within the
    // arguments.
    QVariantMap headers;
    for (auto it = request.headers.cbegin(); it != request.headers.cend(); ++it)
        headers.insert(it.key(), it.value());
    QVariantMap arguments {
        {file_ingress_channel::kRequestId, request.requestId},
        {file_ingress_channel::kScheme, request.scheme},
        {file_ingress_channel::kHost, request.host},
        {file_ingress_channel::kPort, request.port},
        {file_ingress_channel::kPath, request.path},
        {file_ingress_channel::kDestinationPath, request.destinationPath},
        {file_ingress_channel::kHeaders, headers},
        {file_ingress_channel::kExpectedFingerprint, optionalText(request.expectedFingerprint)},
    };
    // The coroutine gets its own messenger and a share of the table and uses no member of the
    // bridge, so it may run on after the bridge is destroyed.
    return _runDownload(_messenger, _downloads, request.requestId, std::move(arguments));
}

QCoro::Task<void> FileIngressPlatformBridge::cancelDirectTransferDownload(QString requestId)
{
    // The callback goes before the host is told, so progress events still under way are no longer
    // reported. The download task itself ends through the answer to its own call, and its later
    // removal of the same id then does nothing.
    _downloads->progress.remove(requestId);
    return invokeIgnoringMissingChannel(_messenger, channel::kFileIngress,
        file_ingress_channel::kCancelDirectTransferDownload,
        QVariantMap {{file_ingress_channel::kRequestId, requestId}});
}

QCoro::Task<std::optional<NativeReceiveDownloadResult>> FileIngressPlatformBridge::_runDownload(
    Messenger messenger, std::shared_ptr<Downloads> downloads, QString requestId,
    QVariantMap arguments)
{
    QVariant answer;
    // The exception is set aside so that the table entry is removed on success and failure alike,
    // and is thrown again once that is done. Nothing is swallowed here, a missing channel
    // included.
    std::exception_ptr failure;
    try {
        answer = co_await messenger.invokeMethod(
            channel::kFileIngress, file_ingress_channel::kDownloadDirectTransfer, arguments);
    } catch (...) {
        failure = std::current_exception();
    }
    downloads->progress.remove(requestId);
    if (failure)
        std::rethrow_exception(failure);
    // Null is a valid answer that means no result. A map is accepted even with values missing,
    // since the reader fills the gaps with "" and 0; other kinds are an error.
    if (isKind(answer, ChannelValueKind::Null))
        co_return std::nullopt;
    if (!isKind(answer, ChannelValueKind::Map))
        throw UnexpectedReplyError(
            "downloadDirectTransfer answered with a value that is not a map.");
    co_return readNativeReceiveDownloadResult(answer.toMap());
}

// -- Network --------------------------------------------------------------------------------------

NetworkPlatformBridge::NetworkPlatformBridge(Messenger messenger)
    : _changes(messenger.eventStream(channel::kNetworkEvents),
        {[](const QVariant &event, Broadcaster<Unit> &out) {
             // The test guards the log line alone: a payload of another kind is noted, yet
             // listeners are still told of a change, because the Unit sent on carries none of the
             // payload.
             if (!isKind(event, ChannelValueKind::String))
                 qCDebug(lcPlatformChannels)
                     << "Paxlume network event received with unexpected payload.";
             out.add(Unit {});
         },
            {}})
{
}

} // namespace paxlume
