/*
 * Turns the host's link channels into a query and a live stream. The constructor wires a relay
 * that passes on text events alone; initialLink() asks the host afresh on each call and keeps
 * nothing.
 */
#include "core/services/deep_link_source.h"

#include "channels/channel_errors.h"
#include "channels/channel_value.h"
#include "contract/host_channels.h"

namespace paxlume {

namespace {

} // namespace

DeepLinkSource::DeepLinkSource(Messenger messenger)
    : _messenger(messenger)
    , _links(messenger.eventStream(channel::kAppLinkEvents),
          {[](const QVariant &event, Broadcaster<QString> &out) {
               if (channelValueKind(event) == ChannelValueKind::String)
                   out.add(event.toString());
           },
              {}})
{
}

DeepLinkSource::~DeepLinkSource() = default;

QCoro::Task<std::optional<QString>> DeepLinkSource::initialLink() const
{
    QVariant link;
    try {
        link = co_await _messenger.invokeMethod(
            channel::kAppLinks, app_links_channel::kGetInitialLink);
    } catch (const MissingChannelException &) {
        co_return std::nullopt;
    }
    // Without this test toString() could make a link of another type's value: the number 5 would
    // become "5".
    if (channelValueKind(link) != ChannelValueKind::String)
        co_return std::nullopt;
    co_return link.toString();
}

} // namespace paxlume
