#pragma once

// The links ("paxlume://...") the application is opened with, from the host: the one it was
// started with ("getInitialLink" on "paxlume/app_links") and each later one (one text per event
// on "paxlume/app_link_events"). Without the host's channels there are no links. Link texts can
// carry sign-in secrets: never log them.

#include "channels/messenger.h"
#include "core/async/broadcast_stream.h"
#include "core/async/stream_relay.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace paxlume {

class DeepLinkSource {
public:
    explicit DeepLinkSource(Messenger messenger);
    virtual ~DeepLinkSource();
    DeepLinkSource(const DeepLinkSource &) = delete;
    DeepLinkSource &operator=(const DeepLinkSource &) = delete;

    // The launch link; none when there was none or the channel is missing. Host errors reach
    // the caller.
    virtual QCoro::Task<std::optional<QString>> initialLink() const;
    // Later links; values that are not text and channel errors are dropped.
    virtual Stream<QString> links() const { return _links.stream(); }

private:
    Messenger _messenger;
    StreamRelay<QVariant, QString> _links;
};

} // namespace paxlume
