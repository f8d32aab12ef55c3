/*
 * Publishes one DNS-SD service and follows services of one type through avahi-daemon, with Avahi's
 * C callbacks turned into calls on C++ objects. The advertiser and the browser each open their own
 * client connection in start() and share only the poll object that drives them. Static callbacks
 * get the object back from the userdata pointer, so that object has to stay at its address while
 * Avahi holds it. In the browser a sighting becomes a found event, the listener's resolve() starts
 * resolvers, and their answers become resolved and then updated events until the last sighting
 * goes and lost follows. Groups, browsers and resolvers belong to a client and must be freed
 * before it.
 */
#include "core/services/dns_sd/avahi_dns_sd_backend.h"
#include "core/logging.h"

#include "core/c_handle.h"
#include "core/services/diagnostics/stack_trace.h"
#include "core/services/dns_sd/avahi_qt_poll.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <QObject>

#include <map>
#include <tuple>

namespace paxlume {
namespace {

// Renames tried in one go when add_service itself reports a collision with a local service.
constexpr int kMaxLocalRenames = 32;

using ClientHandle = CHandle<AvahiClient, avahi_client_free>;
using EntryGroupHandle = CHandle<AvahiEntryGroup, avahi_entry_group_free>;
using ServiceBrowserHandle = CHandle<AvahiServiceBrowser, avahi_service_browser_free>;
using ServiceResolverHandle = CHandle<AvahiServiceResolver, avahi_service_resolver_free>;
using StringListHandle = CHandle<AvahiStringList, avahi_string_list_free>;
using AvahiTextHandle = CHandle<char, avahi_free>;

QString errorText(int error)
{
    return QString::fromUtf8(avahi_strerror(error));
}

// The action completes the sentence "Avahi could not ...", so callers pass a bare verb phrase:
// "add the service" gives "Avahi could not add the service: " and then Avahi's own text.
[[noreturn]] void throwAvahiError(const char *action, int error)
{
    if (error == AVAHI_ERR_NO_DAEMON)
        throwWithStackTrace(DnsSdError("The Avahi daemon (avahi-daemon) is not running."));
    throwWithStackTrace(
        DnsSdError(std::string("Avahi could not ") + action + ": " + avahi_strerror(error)));
}

// One connection to avahi-daemon. The state handler is not called from inside the
// constructor (Avahi reports the first state from within avahi_client_new); callers read
// state() once it returns.
class ClientConnection {
public:
    using StateHandler = std::function<void(AvahiClientState)>;

    // Avahi keeps `this` as userdata, so the object must not move after construction; its owners
    // hold it by unique_ptr. A null client means that the connection failed, and the reason is in
    // the local error because there is no client to ask.
    ClientConnection(std::shared_ptr<AvahiQtPoll> poll, StateHandler handler)
        : _poll(std::move(poll))
        , _handler(std::move(handler))
    {
        int error = 0;
        _client.reset(avahi_client_new(
            _poll->api(), AvahiClientFlags(0), &ClientConnection::onState, this, &error));
        if (!_client)
            throwAvahiError("connect to the daemon", error);
        _constructed = true;
    }

    AvahiClient *get() const { return _client.get(); }
    AvahiClientState state() const { return avahi_client_get_state(_client.get()); }
    // Holds the reason after an Avahi call on this client returned null. It has to be read while
    // the client still exists and before another call replaces it.
    int lastError() const { return avahi_client_errno(_client.get()); }

private:
    static void onState(AvahiClient *, AvahiClientState state, void *userdata)
    {
        auto *self = static_cast<ClientConnection *>(userdata);
        // While avahi_client_new runs, the owner has not yet stored its _connection pointer, which
        // the handlers dereference. Dropping that first report keeps them from running too early.
        if (self->_constructed && self->_handler)
            self->_handler(state);
    }

    std::shared_ptr<AvahiQtPoll> _poll; // outlives the client
    StateHandler _handler;
    bool _constructed = false;
    ClientHandle _client;
};

// "key=value" as raw TXT bytes, the value shortened from its end (at a character boundary)
// to fit one DNS TXT string.
QByteArray txtEntryBytes(const DnsSdTxtEntry &entry)
{
    // The limit counts UTF-8 bytes, not characters, and covers the key and the equals sign too.
    // With a limit of 255, the key "name" leaves 255 - 4 - 1 = 250 bytes for the value.
    const QByteArray key = entry.key.toUtf8();
    const qsizetype room = kDnsTxtStringMaxBytes - key.size() - 1;
    return key + '=' + truncateUtf8(entry.value, room);
}

QList<DnsSdTxtEntry> readTxt(AvahiStringList *list)
{
    QList<QByteArray> strings;
    for (AvahiStringList *item = list; item; item = avahi_string_list_get_next(item)) {
        // Each string is copied with its explicit length, since a TXT value may contain zero bytes
        // and the list belongs to Avahi. A null list runs no iteration and gives the parser an
        // empty list.
        strings.append(QByteArray(reinterpret_cast<const char *>(avahi_string_list_get_text(item)),
            qsizetype(avahi_string_list_get_size(item))));
    }
    return parseDnsSdTxtStrings(strings);
}

// registerService() is reached from start(), from the client becoming ready and from a name
// collision, so it has to work both on a new group and on one that was used before.
class AvahiAdvertiser final : public DnsSdAdvertiser {
public:
    // The name is cut from the _service member because the parameter has already been moved from.
    // This depends on _service being declared before _name.
    AvahiAdvertiser(std::shared_ptr<AvahiQtPoll> poll, DnsSdService service)
        : _poll(std::move(poll))
        , _service(std::move(service))
        , _name(truncateUtf8(_service.name, kDnsLabelMaxBytes))
    {
    }

    QCoro::Task<void> start() override
    {
        if (_connection)
            co_return;
        // If the daemon cannot be reached, the constructor throws before _connection is assigned,
        // so a later start() is not stopped by the check above and tries again.
        auto connection = std::make_unique<ClientConnection>(
            _poll, [this](AvahiClientState state) { onClientState(state); });
        _connection = std::move(connection);
        // While the daemon is still registering its host name, the service is added once the
        // client reports running.
        if (_connection->state() == AVAHI_CLIENT_S_RUNNING)
            registerService();
        co_return;
    }

    QCoro::Task<void> stop() override
    {
        // Freeing a client also frees the entry groups that belong to it. With the connection gone
        // first, the group handle would free its group a second time.
        _group.reset();
        _connection.reset();
        co_return;
    }

private:
    void registerService()
    {
        AvahiClient *client = _connection->get();
        if (!_group) {
            _group.reset(avahi_entry_group_new(client, &AvahiAdvertiser::onGroupState, this));
            if (!_group)
                throwAvahiError("create an entry group", _connection->lastError());
        } else {
            // Removes what an earlier registration put into the group and makes it accept new
            // entries. Without it the service would be added on top of its own old records.
            avahi_entry_group_reset(_group.get());
        }

        StringListHandle txt;
        for (const auto &entry : _service.txt) {
            // The list handle gives up its old head to the add call and takes the new head that
            // comes back, so exactly one handle owns the growing list. With no entries it stays
            // null, which Avahi takes as no TXT data.
            const QByteArray bytes = txtEntryBytes(entry);
            // Avahi prepends and reverses when writing, so adding in order keeps wire order.
            txt.reset(avahi_string_list_add_arbitrary(txt.release(),
                reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size())));
        }
        const QByteArray type = _service.type.toUtf8();
        for (int renames = 0;; ++renames) {
            // The unspecified interface and protocol publish the service on all that the daemon
            // uses. The null domain and host select the daemon's default domain and its own host
            // name.
            const int result = avahi_entry_group_add_service_strlst(_group.get(), AVAHI_IF_UNSPEC,
                AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), _name.constData(), type.constData(),
                nullptr, nullptr, uint16_t(_service.port), txt.get());
            // Covers only names already taken on this machine, which Avahi reports at once.
            // Renames 0 to 31 lead to another attempt; if the 33rd attempt collides as well, the
            // error is thrown below.
            if (result == AVAHI_ERR_COLLISION && renames < kMaxLocalRenames) {
                renameAfterCollision();
                continue;
            }
            if (result < 0)
                throwAvahiError("add the service", result);
            break;
        }
        // Success means only that the daemon accepted the group. Whether the name is free on the
        // network is known later, when onGroupState() receives established or collision.
        const int result = avahi_entry_group_commit(_group.get());
        if (result < 0)
            throwAvahiError("publish the service", result);
    }

    // The new name replaces _name for good, so later registrations, even after stop() and start(),
    // begin with it and not with the name first asked for. Avahi allocates the returned string,
    // and the handle releases it after the copy.
    void renameAfterCollision()
    {
        AvahiTextHandle alternative(avahi_alternative_service_name(_name.constData()));
        if (!alternative)
            throwWithStackTrace(DnsSdError("Avahi could not find another name for the service."));
        _name = QByteArray(alternative.get());
        qCInfo(lcAvahi) << "Service name in use; publishing as" << QString::fromUtf8(_name);
    }

    // Used wherever Avahi is the caller: an exception must not travel through the C library's
    // frames, so a failure is logged here, whereas start() lets it reach its caller.
    void registerFromCallback()
    {
        try {
            registerService();
        } catch (const std::exception &error) {
            qCWarning(lcAvahi) << "Publishing the service failed:" << error.what();
        }
    }

    void onClientState(AvahiClientState state)
    {
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            // The group is missing when start() found the daemon still registering, and empty
            // after the reset in the cases below. A group that has entries already holds the
            // service and is left alone.
            if (!_group || avahi_entry_group_is_empty(_group.get()))
                registerFromCallback();
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon is (re)establishing its host name; our records follow once it runs.
            if (_group)
                avahi_entry_group_reset(_group.get());
            break;
        case AVAHI_CLIENT_FAILURE:
            qCWarning(lcAvahi) << "Lost the Avahi daemon:" << errorText(_connection->lastError());
            break;
        case AVAHI_CLIENT_CONNECTING:
            break;
        }
    }

    static void onGroupState(AvahiEntryGroup *, AvahiEntryGroupState state, void *userdata)
    {
        auto *self = static_cast<AvahiAdvertiser *>(userdata);
        switch (state) {
        // This collision arrives after a successful commit and is not counted against
        // kMaxLocalRenames. Each one takes a single new name here, and registering then resets the
        // group before it adds the service again.
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another device announced the same name: take the next alternative.
            try {
                self->renameAfterCollision();
            } catch (const std::exception &error) {
                qCWarning(lcAvahi) << error.what();
                // Without another name, registering again would only repeat the collision, so the
                // service stays unpublished.
                return;
            }
            self->registerFromCallback();
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            qCWarning(lcAvahi) << "Publishing the service failed:"
                               << errorText(self->_connection->lastError());
            break;
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            qCDebug(lcAvahi) << "Service published as" << QString::fromUtf8(self->_name);
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    std::shared_ptr<AvahiQtPoll> _poll;
    // Keeps the values as they were asked for; the name actually published is in _name and can
    // differ after shortening or a collision.
    DnsSdService _service;
    QByteArray _name; // UTF-8, at most one DNS label
    std::unique_ptr<ClientConnection> _connection;
    EntryGroupHandle _group; // freed before the connection
};

// Keeps one entry per name, type and domain, and below it one instance per interface and protocol.
// Listener events are made from the entry, so the listener doesn't see the single instances.
class AvahiBrowser final : public DnsSdBrowser {
public:
    AvahiBrowser(std::shared_ptr<AvahiQtPoll> poll, QString type)
        : _poll(std::move(poll))
        , _type(std::move(type))
    {
    }

    void setListener(Listener listener) override { _listener = std::move(listener); }

    QCoro::Task<void> start() override
    {
        if (_connection)
            co_return;
        _connection = std::make_unique<ClientConnection>(_poll, [this](AvahiClientState state) {
            if (state == AVAHI_CLIENT_FAILURE)
                deliver({DnsSdEventKind::failed, {}, errorText(_connection->lastError())});
        });
        const QByteArray type = _type.toUtf8();
        _browser.reset(
            avahi_service_browser_new(_connection->get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                type.constData(), nullptr, AvahiLookupFlags(0), &AvahiBrowser::onBrowse, this));
        if (!_browser) {
            // The error has to be read before the reset, which destroys the client that holds it.
            // Clearing the connection lets a later start() try again instead of returning at its
            // first check.
            const int error = _connection->lastError();
            _connection.reset();
            throwAvahiError("browse for services", error);
        }
        co_return;
    }

    // Only name, type and domain are used to find the service, so the bare service from a found
    // event is enough. A service that has gone in the meantime is ignored, which can happen
    // because events are delivered late.
    void resolve(const DnsSdService &service) override
    {
        const auto found = _services.find({service.name, service.type, service.domain});
        if (found == _services.end())
            return;
        Tracked &tracked = found->second;
        // Remembered so that instances that turn up later are resolved without another request, as
        // onServiceNew() does.
        tracked.resolveRequested = true;
        for (auto &[key, instance] : tracked.instances) {
            // A live resolver goes on reporting changes, so it is kept. One that failed or could
            // not be created is null and gets another try with this call.
            if (!instance->resolver)
                startResolver(*instance);
        }
    }

    QCoro::Task<void> stop() override
    {
        // Set first so that events already queued are dropped when their turn comes. It is not
        // cleared again, so a browser object serves one run.
        _stopped = true;
        // Erasing the services frees their resolvers, which has to happen while the client is
        // alive, because freeing the client would free them as well.
        _services.clear();
        _browser.reset();
        _connection.reset();
        co_return;
    }

private:
    using ServiceKey = std::tuple<QString, QString, QString>; // name, type, domain
    using InstanceKey = std::pair<AvahiIfIndex, AvahiProtocol>;

    struct Tracked;

    struct Resolution {
        int rank = 0; // lower is better
        QString host;
        int port = 0;
        QList<DnsSdTxtEntry> txt;
    };

    // One sighting of a service on one interface and protocol. Its address is the resolver's
    // userdata, so it lives on the heap and is never moved; destroying it frees the resolver, and
    // no callback can then reach a dead instance.
    struct Instance {
        AvahiBrowser *owner = nullptr;
        // Points into the _services map, whose nodes keep their address while other services come
        // and go.
        Tracked *tracked = nullptr;
        InstanceKey key;
        ServiceResolverHandle resolver;
        std::optional<Resolution> resolution;
    };

    // Exists only while it has at least one instance: onServiceRemove() erases it with the last
    // one. A service that returns therefore starts afresh and needs a new resolve().
    struct Tracked {
        QString name;
        QString type;
        QString domain;
        bool resolveRequested = false;
        // The last details sent to the listener. Having a value makes the next report an update,
        // and the lost event repeats these details.
        std::optional<DnsSdService> reported;
        std::map<InstanceKey, std::unique_ptr<Instance>> instances;
    };

    DnsSdService bareService(const Tracked &tracked) const
    {
        DnsSdService service;
        service.name = tracked.name;
        service.type = tracked.type;
        service.domain = tracked.domain;
        return service;
    }

    // Queued because the callers go on using their maps and references after this call. A listener
    // run directly could call stop() or resolve() in the middle of an Avahi callback and destroy
    // what that callback still needs.
    void deliver(DnsSdEvent event)
    {
        QMetaObject::invokeMethod(
            &_context,
            [this, event = std::move(event)] {
                // Both are checked at delivery rather than when the event is queued, so stop()
                // also silences events that are already waiting.
                if (!_stopped && _listener)
                    _listener(event);
            },
            Qt::QueuedConnection);
    }

    void startResolver(Instance &instance)
    {
        const QByteArray name = instance.tracked->name.toUtf8();
        const QByteArray type = instance.tracked->type.toUtf8();
        const QByteArray domain = instance.tracked->domain.toUtf8();
        // The address family follows the instance's protocol, so an IPv4 instance gives an
        // IPv4 address and the peer is reachable without any name lookup.
        instance.resolver.reset(avahi_service_resolver_new(_connection->get(), instance.key.first,
            instance.key.second, name.constData(), type.constData(), domain.constData(),
            instance.key.second, AvahiLookupFlags(0), &AvahiBrowser::onResolve, &instance));
        // Only logged: the other instances may still resolve, and the null handle makes this one
        // eligible for the next resolve().
        if (!instance.resolver) {
            qCWarning(lcAvahi) << "Could not resolve" << instance.tracked->name << ":"
                               << errorText(_connection->lastError());
        }
    }

    // Reports the best resolved instance of a service: resolved the first time, updated after.
    void reportBest(Tracked &tracked)
    {
        // The strict comparison keeps the first of equal ranks in map order, by interface index
        // and then protocol. With IPv4 answers on interfaces 2 and 3, interface 2 wins whichever
        // answered first.
        const Resolution *best = nullptr;
        for (const auto &[key, instance] : tracked.instances) {
            if (instance->resolution && (!best || instance->resolution->rank < best->rank))
                best = &*instance->resolution;
        }
        if (!best)
            return;
        DnsSdService service = bareService(tracked);
        service.host = best->host;
        service.port = best->port;
        service.txt = best->txt;
        // Has to be decided before `reported` is set below. If routable IPv6 answers first, it is
        // sent as resolved; an IPv4 answer then sends updated with the IPv4 address, and a later
        // link-local answer sends updated with that same IPv4 address.
        const DnsSdEventKind kind
            = tracked.reported ? DnsSdEventKind::updated : DnsSdEventKind::resolved;
        tracked.reported = service;
        deliver({kind, std::move(service), {}});
    }

    void onServiceNew(AvahiIfIndex interface, AvahiProtocol protocol, const char *name,
        const char *type, const char *domain)
    {
        const ServiceKey key {
            QString::fromUtf8(name), QString::fromUtf8(type), QString::fromUtf8(domain)};
        auto [position, inserted] = _services.try_emplace(key);
        Tracked &tracked = position->second;
        if (inserted) {
            tracked.name = std::get<0>(key);
            tracked.type = std::get<1>(key);
            tracked.domain = std::get<2>(key);
        }
        const InstanceKey instanceKey {interface, protocol};
        // A repeated announcement for the same interface and protocol must not replace the
        // instance, since that would discard its resolver and its answer.
        if (tracked.instances.contains(instanceKey))
            return;
        // Read before the insertion, after which the map is no longer empty. A service seen on
        // interface 2 over IPv4 and then over IPv6 gives one found event and two instances.
        const bool first = tracked.instances.empty();
        auto instance = std::make_unique<Instance>();
        instance->owner = this;
        instance->tracked = &tracked;
        instance->key = instanceKey;
        // Taken before the pointer moves into the map; the object itself stays where it is, so the
        // reference remains valid for startResolver().
        Instance &added = *instance;
        tracked.instances.emplace(instanceKey, std::move(instance));
        if (first)
            deliver({DnsSdEventKind::found, bareService(tracked), {}});
        if (tracked.resolveRequested)
            startResolver(added);
    }

    void onServiceRemove(AvahiIfIndex interface, AvahiProtocol protocol, const char *name,
        const char *type, const char *domain)
    {
        const auto position = _services.find(
            {QString::fromUtf8(name), QString::fromUtf8(type), QString::fromUtf8(domain)});
        if (position == _services.end())
            return;
        Tracked &tracked = position->second;
        if (tracked.instances.erase({interface, protocol}) == 0)
            return;
        if (tracked.instances.empty()) {
            // Copied out before the erase, which destroys `tracked`. A service that was never
            // resolved is reported with its name, type and domain only.
            DnsSdService last = tracked.reported.value_or(bareService(tracked));
            _services.erase(position);
            deliver({DnsSdEventKind::lost, std::move(last), {}});
        }
    }

    static void onBrowse(AvahiServiceBrowser *, AvahiIfIndex interface, AvahiProtocol protocol,
        AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
        AvahiLookupResultFlags, void *userdata)
    {
        auto *self = static_cast<AvahiBrowser *>(userdata);
        switch (event) {
        case AVAHI_BROWSER_NEW:
            self->onServiceNew(interface, protocol, name, type, domain);
            break;
        case AVAHI_BROWSER_REMOVE:
            self->onServiceRemove(interface, protocol, name, type, domain);
            break;
        case AVAHI_BROWSER_FAILURE:
            self->deliver({DnsSdEventKind::failed, {}, errorText(self->_connection->lastError())});
            break;
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
        case AVAHI_BROWSER_ALL_FOR_NOW:
            break;
        }
    }

    static void onResolve(AvahiServiceResolver *, AvahiIfIndex, AvahiProtocol,
        AvahiResolverEvent event, const char *, const char *, const char *, const char *,
        const AvahiAddress *address, uint16_t port, AvahiStringList *txt, AvahiLookupResultFlags,
        void *userdata)
    {
        auto *instance = static_cast<Instance *>(userdata);
        AvahiBrowser *self = instance->owner;
        if (event == AVAHI_RESOLVER_FAILURE) {
            qCDebug(lcAvahi) << "Resolving" << instance->tracked->name
                             << "failed:" << errorText(self->_connection->lastError());
            // Freeing a resolver from its own callback is allowed; a later NEW starts again.
            instance->resolver.reset();
            return;
        }
        // Without an address there is no host to report, so an earlier answer of this instance
        // stays in place.
        if (!address)
            return;
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        Resolution resolution;
        resolution.host = QString::fromLatin1(text);
        if (address->proto == AVAHI_PROTO_INET) {
            resolution.rank = 0;
        } else {
            // Tests for fe80::/10, where the first byte is 0xfe and the top two bits of the second
            // are 10. For fe80 and febf the masked byte is 0x80, so both match; for fec0 it is
            // 0xc0, so that address gets rank 1.
            const bool linkLocal = address->data.ipv6.address[0] == 0xfe
                && (address->data.ipv6.address[1] & 0xc0) == 0x80;
            resolution.rank = linkLocal ? 2 : 1;
        }
        resolution.port = port;
        // Turned into our own strings now, because Avahi's list is only valid during this callback
        // while the resolution is kept for later reports.
        resolution.txt = readTxt(txt);
        instance->resolution = std::move(resolution);
        self->reportBest(*instance->tracked);
    }

    std::shared_ptr<AvahiQtPoll> _poll;
    QString _type;
    Listener _listener;
    bool _stopped = false;
    std::unique_ptr<ClientConnection> _connection;
    ServiceBrowserHandle _browser; // freed before the connection
    std::map<ServiceKey, Tracked> _services; // holds the resolvers; freed before the connection
    QObject _context; // queued deliveries die with it, first of all members
};

} // namespace

// The poll is created once and shared by pointer with each advertiser and browser, so it lives on
// while one of them exists, even after the backend is gone.
AvahiDnsSdBackend::AvahiDnsSdBackend()
    : _poll(std::make_shared<AvahiQtPoll>())
{
}

AvahiDnsSdBackend::~AvahiDnsSdBackend() = default;

// Nothing contacts the daemon yet; connection errors appear when start() is called on the returned
// object.
std::unique_ptr<DnsSdAdvertiser> AvahiDnsSdBackend::createAdvertiser(DnsSdService service)
{
    return std::make_unique<AvahiAdvertiser>(_poll, std::move(service));
}

std::unique_ptr<DnsSdBrowser> AvahiDnsSdBackend::createBrowser(QString type)
{
    return std::make_unique<AvahiBrowser>(_poll, std::move(type));
}

} // namespace paxlume
