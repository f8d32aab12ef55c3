/*
 * Puts each accepted link in a queue that a delivery and a new listen both drain through the same
 * flush, so links leave in arrival order; the start link stays outside the queue and waits to be
 * asked for.
 */
#include "host/app_links.h"

#include "contract/host_channels.h"
#include "host/host_log.h"

#include <QUrl>

namespace paxlume::host {

namespace {

// Far above any sign-in callback, far below what could strain the channel.
constexpr qsizetype kMaxLinkLength = 64 * 1024;

} // namespace

AppLinks::AppLinks(Sink sink)
    : _sink(std::move(sink))
{
}

void AppLinks::addMethods(MethodTable &table)
{
    table.add(app_links_channel::kGetInitialLink, [this](const QVariant &, MethodReply reply) {
        reply.success(_initialLink ? QVariant(*_initialLink) : QVariant());
    });
}

EventRow AppLinks::eventRow()
{
    return {[this] { _flush(); }, {}};
}

void AppLinks::deliver(const QString &link)
{
    if (!isAppLink(link))
        return;
    _held.append(link);
    // With 16 links held, a 17th pushes out the first and the newest 16 remain.
    while (_held.size() > kMaxHeldLinks)
        _held.removeFirst();
    _flush();
}

void AppLinks::_flush()
{
    const auto sink = _sink();
    if (!sink)
        return;
    if (!_held.isEmpty())
        qCDebug(lcHost) << "Paxlume sending" << _held.size()
                        << "link(s) to the application library.";
    // Emptied before the first send, so a flush that starts during a send cannot send the same
    // links again.
    const QStringList links = std::exchange(_held, {});
    for (const auto &link : links)
        sink->success(link);
}

bool AppLinks::isAppLink(const QString &text)
{
    if (text.size() > kMaxLinkLength)
        return false;
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme().compare(u"paxlume", Qt::CaseInsensitive) == 0;
}

} // namespace paxlume::host
