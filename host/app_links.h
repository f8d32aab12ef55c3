#pragma once

// The host's side of deep links ("paxlume:" URLs): the link the program was started with answers
// "getInitialLink" on "paxlume/app_links", and every later link (handed over by a second start)
// is one text event on "paxlume/app_link_events". Links that arrive before the library listens
// are held, a bounded number, and sent when it does. Link texts can carry sign-in secrets: they
// are never logged.

#include "host/channel_registry.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace paxlume::host {

class AppLinks {
public:
    // Links held while nobody listens; older ones give way.
    static constexpr int kMaxHeldLinks = 16;

    // The sink of "paxlume/app_link_events" while the library listens.
    using Sink = std::function<std::optional<EventSink>()>;

    explicit AppLinks(Sink sink);

    void addMethods(MethodTable &table);
    // The channel's row: a listen delivers what is held.
    EventRow eventRow();

    void setInitialLink(const QString &link) { _initialLink = link; }
    // A link handed over later: sent now, or held until the library listens.
    void deliver(const QString &link);

    // Only "paxlume:" links, of a sane length.
    static bool isAppLink(const QString &text);

private:
    void _flush();

    Sink _sink;
    std::optional<QString> _initialLink;
    QStringList _held;
};

} // namespace paxlume::host
