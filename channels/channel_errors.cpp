/*
 * Builds the two channel exceptions, composing their what() text in the base initialiser and
 * keeping the parts for the accessors.
 */
#include "channels/channel_errors.h"

namespace paxlume {

namespace {
std::string platformText(const QString &code, const QString &message)
{
    return QStringLiteral("PlatformException(%1, %2)").arg(code, message).toStdString();
}
} // namespace

// The base is initialised before the members, so platformText reads code and message before they
// are moved from.
PlatformException::PlatformException(QString code, QString message, QVariant details)
    : std::runtime_error(platformText(code, message))
    , _code(std::move(code))
    , _message(std::move(message))
    , _details(std::move(details))
{
}

MissingChannelException::MissingChannelException(QString channel, QString method)
    : std::runtime_error(QStringLiteral("No implementation found for method %1 on channel %2")
                             .arg(method, channel)
                             .toStdString())
    , _channel(std::move(channel))
    , _method(std::move(method))
{
}

} // namespace paxlume
