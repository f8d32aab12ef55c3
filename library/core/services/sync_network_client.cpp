// SyncHttpClient: pinned HTTPS calls to the peer API of other devices.

#include "core/services/sync_network.h"
#include "core/services/sync_network_client_detail.h"

#include "contract/peer_protocol.h"
#include "core/async/scheduler.h"
#include "core/async/shared_future.h"
#include "core/async/spawn.h"
#include "core/services/http/http_codec.h"
#include "core/services/http/idle_connection_pool.h"
#include "core/services/http/tls_pinning.h"
#include "core/services/network_host_utils.h"

#include <QHostInfo>

#include <algorithm>
#include <set>
#include <vector>

namespace paxlume {

using namespace peer_protocol;

namespace {

// Turns operations on another device into HTTPS requests. A public method builds a Call;
// sendReceiving resolves its host to candidate addresses and runs one PinnedExchange per candidate
// until an answer is accepted, which interpretAnswer turns into a JSON object or an exception.
// Calls, lookups and attempts meet in ClientState, held by shared pointer so that it outlives the
// client object while a call runs. close() marks that state first, then fails what is open and
// waits for the running calls to unwind. PinnedAttempt carries the connection, timer and retry
// logic on which PinnedExchange is built.
constexpr qint64 kHostCacheLifetimeMs = 30'000;
// Storing a 65th host evicts the entry with the oldest resolution time.
constexpr qsizetype kHostCacheCapacity = 64;
// Every JSON answer of the protocol is a few KiB at most; a peer sending more is misbehaving.
constexpr qint64 kMaxAnswerBodyBytes = qint64(1024) * 1024;
// Handed to the response parser, since the body limit above says nothing about a head that never
// ends.
constexpr quint32 kMaxAnswerHeadBytes = 16 * 1024;
// QSslSocket stops taking decrypted input beyond this until we read it.
constexpr qint64 kClientSocketReadBufferBytes = qint64(64) * 1024;

// Step bounds of the routes: each of the three steps of an attempt (connect and handshake;
// send and receive the head; read the body) gets the whole bound.
constexpr qint64 kGetStepBoundMs = 1'800;
// Bounds each step of a POST that names no time-outs of its own.
constexpr qint64 kDefaultRequestTimeoutMs = 1'800;
// Paired with the shorter attempt bound below, of which postCall takes the minimum: min(1500,
// 5000) gives each pairing step 1.5 s.
constexpr qint64 kPairingRequestTimeoutMs = 5'000;
constexpr qint64 kPairingAttemptTimeoutMs = 1'500;
// Offers pass no per-attempt bound, so each of the three steps may take the full 10 s, and one
// candidate up to about 30 s.
constexpr qint64 kOfferRequestTimeoutMs = 10'000;

// Returned rather than thrown, so that it can also be wrapped in an exception pointer for waiters
// that close() fails.
SyncSocketException clientClosedFailure()
{
    return SyncSocketException(QStringLiteral("The peer client was closed."));
}

// Raised by candidateHosts when the host is a link-local IPv6 literal and the lookup added nothing
// usable.
constexpr QLatin1StringView kLinkLocalOnlyText(
    "No routable address found for peer (link-local IPv6 only). Ensure both devices are on same "
    "Wi-Fi and IPv4/mDNS A record is available.");

// The protocol test matters: Qt also reports IPv4 link-local addresses as link-local, and those
// stay usable as candidates.
bool isLinkLocalIpv6(const QHostAddress &address)
{
    return address.protocol() == QAbstractSocket::IPv6Protocol && address.isLinkLocal();
}

struct Answer {
    int status = 0;
    QByteArray body;
    // Of the certificate that the connection carrying this answer presented.
    QString presentedFingerprint;
};

struct ExchangeRequest {
    // One entry of the candidate list, so an address or a name. The request bytes are built for
    // it, because the Host field differs from candidate to candidate.
    QString candidate;
    quint16 port = 0;
    QString expectedFingerprint;
    QByteArray requestBytes;
    qint64 stepBoundMs = 0;
};

// One attempt: a fresh pinned connection, one request, one answer, then a forced close. Every
// step is bounded on its own; the result settles exactly once.
class PinnedExchange final : public sync_network_detail::PinnedAttempt {
public:
    PinnedExchange(
        const std::shared_ptr<sync_network_detail::ClientState> &state, ExchangeRequest request)
        : PinnedAttempt(state, std::move(request.candidate), request.port,
            std::move(request.expectedFingerprint), std::move(request.requestBytes))
        , _stepBoundMs(request.stepBoundMs)
        , _parser(kMaxAnswerHeadBytes)
    {
    }

    // Also runs after the exchange has settled, when _closeAll finds nothing left to do. If the
    // waiting coroutine is dropped earlier, this takes the attempt out of the client's set and
    // cancels the timer, whose callback captures this.
    ~PinnedExchange() override { _closeAll(); }

    SharedFuture<Answer> start()
    {
        // The future is taken before opening, so the caller holds it even if the exchange settles
        // before _open returns.
        SharedFuture<Answer> future = _result.future();
        _open(_stepBoundMs);
        return future;
    }

private:
    void _onConnected() override
    {
        if (_done || !_takeSocket())
            return;
        // Recorded now because the socket is given up when the exchange settles, before the answer
        // reaches the caller.
        _presentedFingerprint = certificateFingerprint(_socket->peerCertificate());
        _sendRequest(kClientSocketReadBufferBytes, _stepBoundMs);
    }

    // Feeds the parser until the input is used up, the exchange settles or the parser makes no
    // progress. Called on readyRead, once right after the request is written, and once more when
    // the connection closes, so it must cope with having nothing to read.
    void _onReadable() override
    {
        if (_done || !_socket)
            return;
        _pending.append(_socket->readAll());
        while (!_pending.isEmpty() && !_done) {
            const http::ParseStep step = _parser.feed(_pending);
            _pending.remove(0, step.consumed);
            // Body bytes are collected after every feed, before the event is looked at, so an
            // answer without a declared length is stopped as soon as it passes the limit.
            if (!_takeBody())
                return;
            switch (step.event) {
            case http::ParseEvent::headComplete:
                if (!_onHead())
                    return;
                break;
            case http::ParseEvent::complete:
                // Completion can be reported without a separate headComplete event. The head is
                // then checked here; _headSeen keeps that check from running twice.
                if (_parser.headComplete() && !_headSeen && !_onHead())
                    return;
                _succeed();
                return;
            case http::ParseEvent::failed:
                _fail(std::make_shared<HttpException>(
                    QStringLiteral("The peer sent an invalid HTTP answer.")));
                return;
            case http::ParseEvent::needMore:
            case http::ParseEvent::bodyData:
                // With nothing consumed, the same bytes would be fed again forever. They stay in
                // _pending until more arrive.
                if (step.consumed == 0)
                    return;
                break;
            }
        }
    }

    // Refuses a declared length over the limit before the body is read: 1048576 passes, 1048577
    // fails. Without a declared length the head passes and _takeBody does the counting. False
    // means the exchange has already failed.
    bool _onHead()
    {
        _headSeen = true;
        const auto length = _parser.head().contentLength;
        if (length && *length > std::uint64_t(kMaxAnswerBodyBytes)) {
            _failTooLarge();
            return false;
        }
        // The body gets a full bound of its own, whatever the wait for the head used up.
        _armStep(_stepBoundMs, QStringLiteral("Reading the answer from %1 timed out"));
        return true;
    }

    // Moves the parser's decoded bytes into _body and counts them. False means the exchange has
    // failed and the caller must stop touching it.
    bool _takeBody()
    {
        _body.append(_parser.takeBody());
        if (_body.size() > kMaxAnswerBodyBytes) {
            _failTooLarge();
            return false;
        }
        return true;
    }

    void _failTooLarge()
    {
        _fail(
            std::make_shared<HttpException>(QStringLiteral("Response body exceeds maximum size.")));
    }

    // Reached from both the disconnected and the error signal. Once one of them has settled the
    // exchange, _done turns the other away.
    void _onClosed() override
    {
        if (_done || !_socket)
            return;
        // The last bytes may still sit in the socket's buffer when it reports the close, and they
        // may complete the answer.
        _onReadable();
        if (_done)
            return;
        if (_parser.headComplete()) {
            // A body delimited by the end of the stream is complete now; any other is cut.
            const http::ParseStep step = _parser.finish();
            if (!_takeBody())
                return;
            if (step.event == http::ParseEvent::complete) {
                _succeed();
                return;
            }
        }
        // The error text is read while the socket still exists; _fail gives the socket up.
        _fail(std::make_shared<SyncSocketException>(
            QStringLiteral("%1, address = %2, port = %3")
                .arg(_socket->errorString(), _candidate, QString::number(_port))));
    }

    // Marks the exchange done before closing, so nothing triggered by the close can settle it
    // again. The answer is assembled first and delivered last, when the socket, the timer and the
    // place among the client's attempts are already released.
    void _succeed()
    {
        if (_done)
            return;
        _done = true;
        Answer answer {_parser.head().status, std::exchange(_body, {}), _presentedFingerprint};
        _closeAll();
        _result.complete(std::move(answer));
    }

    // The first outcome wins and later ones are dropped, so timer, socket and close() may all call
    // this. A null failure becomes a generic "Connection failed", so that the waiter still gets an
    // exception.
    void _fail(std::shared_ptr<const SyncException> failure) override
    {
        if (_done)
            return;
        _done = true;
        _closeAll();
        _result.fail(failure ? sync_network_detail::toExceptionPtr(*failure)
                             : std::make_exception_ptr(
                                 SyncSocketException(QStringLiteral("Connection failed"))));
    }

    const qint64 _stepBoundMs;
    // Kept across reads, since a head or body may arrive in several pieces.
    http::ResponseParser _parser;
    Completer<Answer> _result;
    // Received bytes that the parser has not consumed yet.
    QByteArray _pending;
    QByteArray _body;
    QString _presentedFingerprint;
    bool _headSeen = false;
    bool _done = false;
};

struct CachedHost {
    // The host after sanitizePeerHost, so spellings that it maps to one text share an entry.
    // Lookups must sanitize in the same way.
    QString key;
    SyncHttpClient::CacheEntry entry;
};

enum class Method { get, post };

struct Call {
    Method method = Method::get;
    QString path;
    QString host; // as the caller passed it
    // Kept wide and unchecked here. requirePort checks it for each candidate, so a bad port is
    // reported like any other failed attempt.
    qint64 port = 0;
    QString expectedFingerprint;
    // A field here replaces a host or protocol field of the same name. Content type, encoding,
    // connection and length are added by requestBytes and must not be passed.
    http::Fields headers;
    Json body; // POST only
    qint64 stepBoundMs = 0;
};

QByteArray methodName(Method method)
{
    return method == Method::get ? "GET" : "POST";
}

// "GET <path> failed (<status>): <error text>": the error member of a JSON object answer, else
// the whole body, "Unknown error" when empty.
QString errorMessage(const QByteArray &body)
{
    // {"error":"busy"} yields busy. {"error":""}, an error that is no string and text that is not
    // JSON all yield the body as received, so the peer's words are not lost.
    if (body.isEmpty())
        return QStringLiteral("Unknown error");
    try {
        const Json value = parseJsonText(body);
        if (value.is_object()) {
            const auto error = value.find("error");
            if (error != value.end() && error->is_string() && !error->get<std::string>().empty())
                return fromStdString(error->get<std::string>());
        }
    } catch (const JsonFormatError &) {
    }
    return QString::fromUtf8(body);
}

// An IPv6 literal is wrapped in brackets, because its own colons would otherwise run into the one
// before the port. IPv4 addresses and names go in unchanged.
QString hostHeader(const QString &candidate, qint64 port)
{
    QHostAddress address;
    const bool ipv6
        = address.setAddress(candidate) && address.protocol() == QAbstractSocket::IPv6Protocol;
    return (ipv6 ? QLatin1Char('[') + candidate + QLatin1Char(']') : candidate) + QLatin1Char(':')
        + QString::number(port);
}

QByteArray requestBytes(const Call &call, const QString &candidate)
{
    http::Fields fields {
        {"host", hostHeader(candidate, call.port).toUtf8()}, {kProtocolHeader, kProtocolVersion}};
    // Field names are compared without regard to case, as HTTP requires, so a caller's "Host"
    // replaces the default "host" instead of going out beside it.
    for (const http::Field &header : call.headers) {
        const auto same = std::find_if(fields.begin(), fields.end(), [&](const http::Field &f) {
            return f.name.compare(header.name, Qt::CaseInsensitive) == 0;
        });
        if (same != fields.end())
            same->value = header.value;
        else
            fields.append(header);
    }
    fields.append(http::Field {"content-type", "application/json; charset=utf-8"});
    // The body is used as it arrives, with no decompression step, so the peer is asked not to
    // compress it.
    fields.append(http::Field {"accept-encoding", "identity"});
    // Matches the one-request life of a PinnedExchange, and lets the peer mark the end of the body
    // by closing.
    fields.append(http::Field {"connection", "close"});
    QByteArray body;
    if (call.method == Method::post) {
        // Serialised before the length field is written, because content-length counts the encoded
        // bytes and not characters.
        body = jsonToCompactText(call.body);
        fields.append(http::Field {"content-length", QByteArray::number(body.size())});
    }
    return http::serializeRequestHead(methodName(call.method), call.path.toUtf8(), fields) + body;
}

// A missing member and a null one both become an empty object, so the caller's reader reports what
// is missing inside it.
Json readObjectMember(const Json &answer, std::string_view key)
{
    const auto it = answer.find(key);
    if (it == answer.end() || it->is_null())
        return Json::object();
    return *it;
}

} // namespace

// ---------------------------------------------------------------------------------------------

namespace sync_network_detail {

// State shared by the client, its running coroutines and its attempts. Coroutines hold it
// strongly, attempts weakly. There is no lock, so calls, timers and socket signals must all run on
// one thread.
struct ClientState {
    using CacheEntry = SyncHttpClient::CacheEntry;

    DeviceIdentity identity;
    // Announced to the peer in pairing requests and acceptances.
    quint16 apiPort = kDefaultPeerApiPort;
    // Not owned. The scheduler must outlive this state, which running calls can keep alive after
    // the client object is gone.
    Scheduler *scheduler = nullptr;
    std::shared_ptr<HostResolver> resolver;
    // In insertion order; replacing an entry keeps its place.
    QList<CachedHost> cache;

    // Set by close(): calls in flight fail at once, new ones at their start.
    bool closed = false;
    // Changed through CallInFlight alone, so that early returns and exceptions are counted out
    // too.
    int callsInFlight = 0;
    // Completed when the last call in flight of a closed client has returned.
    Completer<void> drained;
    // Open connection attempts, aborted by close().
    std::set<PinnedAttempt *> attempts;
    // Name lookups being waited for, failed by close() (the lookup itself runs on).
    std::vector<Completer<QList<QHostAddress>>> lookups;
    // Connections kept open between downloads; closed by close().
    std::unique_ptr<IdleConnectionPool> idle;

    qint64 nowMs() const { return scheduler->clock().nowMs(); }

    // Does not look at the entry's age. The pointer goes into the cache list, so it must not be
    // used after the list changes or across a wait.
    CachedHost *find(const QString &key)
    {
        const auto it = std::find_if(cache.begin(), cache.end(),
            [&](const CachedHost &cached) { return cached.key == key; });
        return it == cache.end() ? nullptr : &*it;
    }

    // Replacing an entry also renews its time stamp, so its lifetime starts again.
    void store(const QString &key, QStringList hosts)
    {
        if (CachedHost *cached = find(key))
            cached->entry = CacheEntry {std::move(hosts), nowMs()};
        else
            cache.append(CachedHost {key, CacheEntry {std::move(hosts), nowMs()}});
        pruneHostCache();
    }

    // Over capacity, the oldest resolutions go first (ties: the earlier inserted).
    void pruneHostCache()
    {
        while (cache.size() > kHostCacheCapacity) {
            const auto oldest = std::min_element(
                cache.begin(), cache.end(), [](const CachedHost &a, const CachedHost &b) {
                    return a.entry.resolvedAtMs < b.entry.resolvedAtMs;
                });
            cache.erase(oldest);
        }
    }

    // The host's next calls try first the candidate that answered, then the others of this call.
    void rememberSuccessfulHost(
        const QString &host, const QString &answering, const QStringList &candidates)
    {
        // With candidates A, B, C and an answer from B, the stored order is B, A, C. Because store
        // renews the time stamp, a host that keeps answering is not looked up again while its
        // calls come less than 30 s apart.
        QStringList hosts {answering};
        for (const QString &candidate : candidates) {
            if (candidate != answering)
                hosts.append(candidate);
        }
        store(sanitizePeerHost(host), std::move(hosts));
    }
};

} // namespace sync_network_detail

namespace {

using ClientState = std::shared_ptr<sync_network_detail::ClientState>;

// Runs as a task of its own, so a lookup that cannot be interrupted does not hold up its caller.
// The parameters are taken by value because the task may outlive the call that started it.
QCoro::Task<void> lookUpInto(
    std::shared_ptr<HostResolver> resolver, QString host, Completer<QList<QHostAddress>> found)
{
    try {
        found.complete(co_await resolver->lookup(std::move(host)));
    } catch (...) {
        found.fail(std::current_exception());
    }
}

// The resolver's answer, or the closed failure as soon as the client is closed.
QCoro::Task<QList<QHostAddress>> lookUp(ClientState state, QString host)
{
    Completer<QList<QHostAddress>> found;
    // Copies of a completer share one result: close() can fail this copy while the lookup still
    // holds another, and the wait below ends with whichever comes first.
    state->lookups.push_back(found);
    spawn(lookUpInto(state->resolver, std::move(host), found), QStringLiteral("peer host lookup"));
    const SharedFuture<QList<QHostAddress>> answer = found.future();
    // Held back so that the completed entry is removed from the list on failure as well, before
    // the exception goes on.
    std::exception_ptr failure;
    QList<QHostAddress> addresses;
    try {
        addresses = co_await answer;
    } catch (...) {
        failure = std::current_exception();
    }
    // Removes completed entries, this one among them. After close() the list has already been
    // emptied and there is nothing to find.
    std::erase_if(state->lookups, [&](const auto &pending) { return pending.isCompleted(); });
    if (failure)
        std::rethrow_exception(failure);
    co_return addresses;
}

// The addresses to try for a host, in order: a routable IP literal itself, the resolved IPv4
// addresses, the routable IPv6 ones, then a name as given. A fresh cache entry is used as it is.
// Link-local IPv6 addresses are never tried; a link-local literal with nothing else to try fails.
QCoro::Task<QStringList> candidateHosts(ClientState state, QString host)
{
    sync_network_detail::throwIfClosed(*state);
    // The age test is strict: an entry 29999 ms old is used, one of 30000 ms is resolved again. An
    // expired entry stays in the list until it is replaced, evicted or cleared.
    const QString key = sanitizePeerHost(host);
    if (const auto *cached = state->find(key);
        cached && state->nowMs() - cached->entry.resolvedAtMs < kHostCacheLifetimeMs)
        co_return cached->entry.hosts;

    QStringList hosts;
    // Drops empty texts and duplicates. The first occurrence keeps its place, which is what makes
    // the order of the calls below the order of the attempts.
    const auto add = [&hosts](const QString &text) {
        if (!text.isEmpty() && !hosts.contains(text))
            hosts.append(text);
    };
    QHostAddress literal;
    const bool isLiteral = literal.setAddress(key);
    const bool linkLocalLiteral = isLiteral && isLinkLocalIpv6(literal);
    if (isLiteral && !linkLocalLiteral)
        add(key);
    if (!key.isEmpty()) {
        // Literals are looked up as well. For a link-local one this is the only source of
        // something else to try; for a routable one an equal result is dropped by add.
        const QList<QHostAddress> addresses = co_await lookUp(state, key);
        // close() may have run during the wait, and a closed client should not go on to store
        // addresses and open connections.
        sync_network_detail::throwIfClosed(*state);
        // Two passes over the same list put every IPv4 address ahead of the IPv6 ones, whatever
        // order the resolver chose.
        for (const QHostAddress &address : addresses) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol)
                add(address.toString());
        }
        for (const QHostAddress &address : addresses) {
            if (address.protocol() == QAbstractSocket::IPv6Protocol && !isLinkLocalIpv6(address))
                add(address.toString());
        }
    }
    // Left for the connection itself to resolve, so a name whose lookup returned an empty list
    // still has one candidate.
    if (!isLiteral && !key.isEmpty())
        add(key);
    if (hosts.isEmpty() && linkLocalLiteral)
        throw SyncSocketException(QString(kLinkLocalOnlyText));
    // An empty host gets this far with an empty list; sendReceiving then makes no attempt and
    // reports the call as failed.
    state->store(key, hosts);
    co_return hosts;
}

// Runs one exchange and checks for closing on both sides of the wait, so an answer that arrived
// just before close() is not handed on.
QCoro::Task<Answer> attempt(ClientState state, ExchangeRequest request)
{
    sync_network_detail::throwIfClosed(*state);
    // The exchange settles from inside its own socket or timer callbacks, so its release goes
    // through DeleteLater instead of a plain delete.
    const std::unique_ptr<PinnedExchange, DeleteLater> exchange(
        new PinnedExchange(state, std::move(request)));
    const SharedFuture<Answer> answer = exchange->start();
    Answer received = co_await answer;
    sync_network_detail::throwIfClosed(*state);
    co_return received;
}

// One candidate's answer turned into the call's result, or the failure of this candidate.
Json interpretAnswer(const ClientState &state, const Call &call, const QString &candidate,
    const QStringList &candidates, const Answer &answer)
{
    // Checked before the status, so an error answer that is not UTF-8 is reported as a format
    // failure and not with its status.
    if (!QByteArrayView(answer.body).isValidUtf8())
        throw SyncFormatException(QStringLiteral("The answer is not valid UTF-8."));
    if (answer.status < 200 || answer.status > 299) {
        throw HttpException(QStringLiteral("%1 %2 failed (%3): %4")
                                .arg(QString::fromLatin1(methodName(call.method)), call.path,
                                    QString::number(answer.status), errorMessage(answer.body)));
    }
    // A success without a body counts as an empty object. It returns before the line below, so the
    // cached order of addresses stays as it was.
    if (answer.body.isEmpty())
        return Json::object();
    // Done before parsing: any success status with a body shows that this address reaches the
    // peer, even if the JSON then turns out to be bad.
    state->rememberSuccessfulHost(call.host, candidate, candidates);
    Json value;
    try {
        value = parseJsonText(answer.body);
    } catch (const JsonFormatError &) {
        throw SyncFormatException(QStringLiteral("The answer is not valid JSON."));
    }
    if (!value.is_object())
        throw JsonTypeError("Expected a JSON object");
    return value;
}

struct Received {
    Json body;
    QString presentedFingerprint;
};

// A GET or POST to each candidate in turn until one answers. When none does, a GET raises the
// last failure; a POST raises an HttpException as it is and wraps any other failure in a
// SyncTransportException that lists every address tried.
QCoro::Task<Received> sendReceiving(ClientState state, Call call)
{
    // Constructed before the first wait and destroyed with the coroutine, so close() waits for the
    // whole call, including lookup and retries.
    const sync_network_detail::CallInFlight inFlight(state);
    // Outside the try block: a failed lookup reaches the caller as it is, without the transport
    // wrapper that a POST otherwise gets.
    const QStringList candidates = co_await candidateHosts(state, call.host);
    std::shared_ptr<const SyncException> lastError;
    std::optional<QString> lastCandidate;
    for (const QString &candidate : candidates) {
        lastCandidate = candidate;
        try {
            ExchangeRequest request;
            request.candidate = candidate;
            request.expectedFingerprint = call.expectedFingerprint;
            request.stepBoundMs = call.stepBoundMs;
            request.requestBytes = requestBytes(call, candidate);
            // Inside the try block, so an invalid port fails each candidate in turn without
            // opening a connection.
            request.port = sync_network_detail::requirePort(candidate, call.port);
            const Answer answer = co_await attempt(state, std::move(request));
            // An answer that interpretAnswer rejects with a SyncException, such as an error
            // status, counts as this candidate's failure, and the next candidate is tried.
            Received received {interpretAnswer(state, call, candidate, candidates, answer),
                answer.presentedFingerprint};
            co_return received;
        } catch (const SyncException &failure) {
            // After close() the remaining candidates would fail at once, so the loop ends here and
            // the caller gets this failure unwrapped.
            if (state->closed)
                throw;
            // The caught object ends with this handler. The clone lets its concrete type be raised
            // again after the loop.
            lastError = failure.clone();
        }
    }

    // No stored failure means the candidate list was empty, so the message cannot name a cause.
    if (call.method == Method::get) {
        if (!lastError)
            throw HttpException(QStringLiteral("GET %1 failed").arg(call.path));
        lastError->raise();
    }
    // Types derived from HttpException pass unwrapped as well, so callers can still tell them
    // apart.
    if (lastError && dynamic_cast<const HttpException *>(lastError.get()))
        lastError->raise();
    throw SyncTransportException(QStringLiteral("POST"), call.path, call.host, int(call.port),
        candidates, lastCandidate, lastError);
}

QCoro::Task<Json> send(ClientState state, Call call)
{
    Received received = co_await sendReceiving(std::move(state), std::move(call));
    co_return std::move(received.body);
}

Call getCall(QString path, QString host, qint64 port, QString fingerprint, http::Fields headers)
{
    return Call {Method::get, std::move(path), std::move(host), port, std::move(fingerprint),
        std::move(headers), Json(), kGetStepBoundMs};
}

// For a POST each step is bounded by the shorter of the per-attempt time-out (when given, else
// the request time-out) and the request time-out.
Call postCall(QString path, QString host, qint64 port, QString fingerprint, http::Fields headers,
    Json body, std::optional<qint64> perAttemptTimeoutMs = std::nullopt,
    qint64 requestTimeoutMs = kDefaultRequestTimeoutMs)
{
    // Worked values: an offer gives min(10000, 10000) = 10000 ms, a call with neither time-out
    // 1800 ms. An attempt bound longer than the request bound has no effect.
    return Call {Method::post, std::move(path), std::move(host), port, std::move(fingerprint),
        std::move(headers), std::move(body),
        std::min(perAttemptTimeoutMs.value_or(requestTimeoutMs), requestTimeoutMs)};
}

http::Fields authHeaders(const ClientState &state, const PairedPeer &peer)
{
    return {
        {kDeviceIdHeader, state->identity.deviceId.toUtf8()}, {kTokenHeader, peer.token.toUtf8()}};
}

// Host, port, pin and token all come from the same PairedPeer, so the token cannot be combined
// with another device's address or certificate.
Call peerPost(const ClientState &state, const PairedPeer &peer, QString path, Json body,
    std::optional<qint64> perAttemptTimeoutMs = std::nullopt,
    qint64 requestTimeoutMs = kDefaultRequestTimeoutMs)
{
    return postCall(std::move(path), peer.host, peer.port, peer.identity.certFingerprint,
        authHeaders(state, peer), std::move(body), perAttemptTimeoutMs, requestTimeoutMs);
}

// Passes no headers, so neither the device id nor a token goes out as a field. The pin is given
// explicitly because there is no PairedPeer to take it from.
Call pairingPost(QString path, QString host, qint64 port, QString fingerprint, Json body)
{
    return postCall(std::move(path), std::move(host), port, std::move(fingerprint), {},
        std::move(body), kPairingAttemptTimeoutMs, kPairingRequestTimeoutMs);
}

// Request bodies are built outside coroutines: GCC 12 rejects braced JSON initialisers in a
// coroutine frame.
Json pairRequestBody(const DeviceIdentity &own, quint16 apiPort)
{
    return Json {{"requester", own.toJson()}, {"requesterPort", apiPort}};
}

Json pairAcceptBody(const DeviceIdentity &own, quint16 apiPort, const QString &sessionId,
    const QString &code, const QString &responderToken)
{
    return Json {{"responder", own.toJson()}, {"responderPort", apiPort},
        {"sessionId", toStdString(sessionId)}, {"code", toStdString(code)},
        {"responderToken", toStdString(responderToken)}};
}

Json pauseBody(bool paused)
{
    return Json {{"paused", paused}};
}

// Drops the content of the answer, not the outcome: an error status, a time-out or a body that is
// no JSON object still throws. Taking the arguments by value keeps them alive in the coroutine.
QCoro::Task<void> sendIgnoringAnswer(ClientState state, Call call)
{
    co_await send(std::move(state), std::move(call));
}

} // namespace

// ---------------------------------------------------------------------------------------------

PeerHealthStatus PeerHealthStatus::fromJson(const Json &json)
{
    PeerHealthStatus status;
    status.deviceId = readJsonField<QString>(json, "deviceId");
    status.platform = readJsonField<QString>(json, "platform");
    status.paused = readJsonField<bool>(json, "paused", false);
    // Text made of blanks counts as absent: "  " leaves the field unset, while " ab " is stored as
    // "ab".
    const auto fingerprint = readJsonField<std::optional<QString>>(json, "accountFingerprint");
    if (fingerprint && !fingerprint->trimmed().isEmpty())
        status.accountFingerprint = fingerprint->trimmed();
    return status;
}

QCoro::Task<QList<QHostAddress>> SystemHostResolver::lookup(QString host)
{
    // QHostInfo answers an address with a reverse (PTR) lookup, which asks the network's DNS
    // server about the peer and waits for it; an address needs no lookup.
    if (QHostAddress literal; literal.setAddress(host)) {
        const QList<QHostAddress> addresses {literal};
        co_return addresses;
    }
    Completer<QList<QHostAddress>> found;
    const SharedFuture<QList<QHostAddress>> future = found.future();
    // Receiver of the callback, owned by this coroutine. If the coroutine is destroyed during the
    // wait, the receiver goes with it and Qt no longer delivers the result.
    auto context = std::make_unique<QObject>();
    QHostInfo::lookupHost(host, context.get(), [found](const QHostInfo &info) {
        // A failed lookup is an empty list and not an exception, which lets candidateHosts go on
        // and try the name itself.
        found.complete(
            info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>());
    });
    co_return co_await future;
}

SyncHttpClient::SyncHttpClient(DeviceIdentity ownIdentity, Scheduler &scheduler,
    std::shared_ptr<HostResolver> resolver, quint16 apiPort)
    : _state(std::make_shared<sync_network_detail::ClientState>())
{
    _state->identity = std::move(ownIdentity);
    _state->apiPort = apiPort;
    _state->scheduler = &scheduler;
    _state->resolver = std::move(resolver);
    _state->idle = std::make_unique<IdleConnectionPool>(scheduler);
}

// Does not close anything: running calls hold the state themselves and go on. Await close() first
// to have them ended.
SyncHttpClient::~SyncHttpClient() = default;

// Can be called repeatedly; later calls just wait for the same end. A coroutine that is itself
// counted as a call in flight must not await this, because it would wait for itself.
QCoro::Task<void> SyncHttpClient::close()
{
    // A copy in the coroutine, so the wait at the end does not depend on the client object still
    // existing.
    const ClientState state = _state;
    if (!state->closed) {
        // Set before anything is failed, so a call resumed by its failure sees a closed client and
        // does not move on to its next candidate.
        state->closed = true;
        // Aborting an attempt removes it from the set, so the loop walks a copy. The test against
        // the live set skips attempts that went away because of an earlier abort and may no longer
        // exist.
        const std::set<sync_network_detail::PinnedAttempt *> attempts = state->attempts;
        for (auto *open : attempts) {
            if (state->attempts.count(open))
                open->abortForClose();
        }
        // The list is emptied before the waiters are failed, because a resumed lookUp erases from
        // that same list.
        for (const auto &lookup : std::exchange(state->lookups, {}))
            lookup.fail(std::make_exception_ptr(clientClosedFailure()));
        state->idle->clear();
        // With no call running, no CallInFlight destructor will come to complete this. Otherwise
        // the last one does.
        if (state->callsInFlight == 0)
            state->drained.complete();
    }
    co_await state->drained.future();
}

bool SyncHttpClient::hasCallsInFlight() const
{
    return _state->callsInFlight > 0;
}

QCoro::Task<PeerHealthStatus> SyncHttpClient::fetchHealth(PairedPeer peer)
{
    // The copy keeps the state available after the wait even if the client object has been
    // destroyed by then.
    const ClientState state = _state;
    const Json answer = co_await send(state,
        getCall(QLatin1String(kHealthPath), peer.host, peer.port, peer.identity.certFingerprint,
            authHeaders(state, peer)));
    co_return PeerHealthStatus::fromJson(answer);
}

QCoro::Task<PeerHealthProbeResult> SyncHttpClient::probeHealth(PairedPeer peer)
{
    // Set in the handlers and returned after them. Since a GET raises its last failure, the result
    // reflects the last candidate tried.
    std::optional<PeerHealthProbeFailure> failure;
    try {
        co_return PeerHealthProbeResult(co_await fetchHealth(std::move(peer)));
    } catch (const HttpException &protocolFailure) {
        // interpretAnswer puts the status into the message, as in "GET ... failed (401): ...", so
        // the text is what there is to test. Lower case makes the match independent of the peer's
        // spelling.
        const QString message = protocolFailure.message().toLower();
        if (message.contains(QLatin1String("401"))
            || message.contains(QLatin1String("unauthorized")))
            failure = PeerHealthProbeFailure::unauthorized;
        else if (const auto *handshake
                 = dynamic_cast<const TlsHandshakeException *>(&protocolFailure);
                 handshake && handshake->certificateMismatch())
            // Only a certificate that was received and differs from the pin revokes a pairing;
            // a peer that is restarting or a reset mid-handshake is merely offline.
            failure = PeerHealthProbeFailure::identityMismatch;
        else
            failure = PeerHealthProbeFailure::offline;
    } catch (const SyncException &) {
        failure = PeerHealthProbeFailure::offline;
    }
    co_return PeerHealthProbeResult(*failure);
}

// Returns the identity that the peer states in its answer together with the fingerprint of the
// certificate on that same connection. Comparing the two is left to the caller.
QCoro::Task<PresentedIdentity> SyncHttpClient::fetchDiscoveredIdentity(
    QString expectedFingerprint, QString host, qint64 port)
{
    const Received received = co_await sendReceiving(
        _state, getCall(QLatin1String(kIdentityPath), host, port, expectedFingerprint, {}));
    PresentedIdentity presented {
        readJsonValue<DeviceIdentity>(readObjectMember(received.body, "identity"), "identity"),
        received.presentedFingerprint};
    co_return presented;
}

QCoro::Task<PairingSession> SyncHttpClient::requestPairing(
    QString expectedFingerprint, QString expectedPeerDeviceId, QString host, qint64 port)
{
    const ClientState state = _state;
    const Json answer = co_await send(state,
        pairingPost(QLatin1String(kPairRequestPath), host, port, expectedFingerprint,
            pairRequestBody(state->identity, state->apiPort)));
    const DeviceIdentity responder
        = readJsonValue<DeviceIdentity>(readObjectMember(answer, "responder"), "responder");
    // An empty id is refused even when the expected id is empty too, since equality alone would
    // let that pair through.
    if (responder.deviceId.isEmpty() || responder.deviceId != expectedPeerDeviceId) {
        throw HttpException(QStringLiteral("Pairing target mismatch. Expected %1, got %2.")
                                .arg(expectedPeerDeviceId, responder.deviceId));
    }
    co_return readJsonField<PairingSession>(answer, "session");
}

QCoro::Task<void> SyncHttpClient::acceptPairing(QString code, QString expectedFingerprint,
    QString expectedPeerDeviceId, QString host, qint64 port, QString responderToken,
    QString sessionId)
{
    const ClientState state = _state;
    const Json answer = co_await send(state,
        pairingPost(QLatin1String(kPairAcceptPath), host, port, expectedFingerprint,
            pairAcceptBody(state->identity, state->apiPort, sessionId, code, responderToken)));
    const DeviceIdentity requester
        = readJsonValue<DeviceIdentity>(readObjectMember(answer, "requester"), "requester");
    // An empty expected id switches the comparison off, unlike in requestPairing, where it makes
    // the call fail.
    if (!expectedPeerDeviceId.isEmpty() && requester.deviceId != expectedPeerDeviceId) {
        throw HttpException(QStringLiteral("Pairing source mismatch. Expected %1, got %2.")
                                .arg(expectedPeerDeviceId, requester.deviceId));
    }
}

// Not a coroutine itself: the Call is complete before the task is created and the task holds its
// own state pointer, so nothing in it refers back to the client object.
QCoro::Task<void> SyncHttpClient::rejectPairing(
    QString expectedFingerprint, QString host, qint64 port, QString sessionId)
{
    return sendIgnoringAnswer(_state,
        pairingPost(QLatin1String(kPairRejectPath), host, port, expectedFingerprint,
            Json {{"sessionId", toStdString(sessionId)}}));
}

QCoro::Task<void> SyncHttpClient::cancelPairing(
    QString expectedFingerprint, QString host, qint64 port, QString sessionId)
{
    return sendIgnoringAnswer(_state,
        pairingPost(QLatin1String(kPairCancelPath), host, port, expectedFingerprint,
            Json {{"sessionId", toStdString(sessionId)}}));
}

// Sends the device id and token like other calls to a paired peer, but with the pairing time-outs.
QCoro::Task<void> SyncHttpClient::unpairPeer(PairedPeer peer)
{
    return sendIgnoringAnswer(_state,
        peerPost(_state, peer, QLatin1String(kPairUnpairPath), Json::object(),
            kPairingAttemptTimeoutMs, kPairingRequestTimeoutMs));
}

QCoro::Task<void> SyncHttpClient::pushClipboard(ClipboardSyncEvent event, PairedPeer peer)
{
    return sendIgnoringAnswer(_state,
        peerPost(
            _state, peer, QLatin1String(kClipboardPushPath), Json {{"event", event.toJson()}}));
}

QCoro::Task<void> SyncHttpClient::offerFile(FileTransferOffer offer, PairedPeer peer)
{
    return sendIgnoringAnswer(_state,
        peerPost(_state, peer, QLatin1String(kFileOfferPath), Json {{"offer", offer.toJson()}},
            std::nullopt, kOfferRequestTimeoutMs));
}

QCoro::Task<void> SyncHttpClient::updateFileTransferStatus(PairedPeer peer, QString transferId,
    TransferPhase phase, std::optional<QString> message, std::optional<qint64> bytesTransferred,
    std::optional<qint64> totalBytes)
{
    // The members are written whether or not the optional values are set; writeJsonValue decides
    // how an unset one looks.
    const Json body {{"transferId", toStdString(transferId)}, {"phase", writeJsonValue(phase)},
        {"message", writeJsonValue(message)},
        {"bytesTransferred", writeJsonValue(bytesTransferred)},
        {"totalBytes", writeJsonValue(totalBytes)}};
    return sendIgnoringAnswer(_state, peerPost(_state, peer, QLatin1String(kFileStatusPath), body));
}

QCoro::Task<bool> SyncHttpClient::setRemotePause(PairedPeer peer, bool paused)
{
    const Call call = peerPost(_state, peer, QLatin1String(kSyncPausePath), pauseBody(paused));
    const Json answer = co_await send(_state, call);
    // Returns what the peer reports, not what was asked for. An answer without the member gives
    // false, so asking for true and receiving an empty body also returns false.
    co_return readJsonField<bool>(answer, "paused", false);
}

// Clears stored results, not work in progress: a call already running may store its host again
// afterwards.
void SyncHttpClient::clearHostCache(std::optional<QString> host)
{
    if (!host) {
        _state->cache.clear();
        return;
    }
    const QString key = sanitizePeerHost(*host);
    _state->cache.removeIf([&](const CachedHost &cached) { return cached.key == key; });
}

// Returns a copy whatever its age. An expired entry is reported as well, so a caller that cares
// must look at resolvedAtMs.
std::optional<SyncHttpClient::CacheEntry> SyncHttpClient::cachedHosts(const QString &host) const
{
    if (const CachedHost *cached = _state->find(sanitizePeerHost(host)))
        return cached->entry;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// What the file download (sync_network_download.cpp) takes from the client.

namespace sync_network_detail {

CallInFlight::CallInFlight(std::shared_ptr<ClientState> state)
    : _state(std::move(state))
{
    ++_state->callsInFlight;
}

// Completes drained when the last counted call ends after closing. While the client is open,
// reaching zero means nothing and happens between ordinary calls.
CallInFlight::~CallInFlight()
{
    if (--_state->callsInFlight == 0 && _state->closed)
        _state->drained.complete();
}

// Names the candidate in the failure and throws a SyncException type, which is what lets
// sendReceiving treat it as that candidate's failure.
quint16 requirePort(const QString &candidate, qint64 port)
{
    const auto checked = tcpPort(port);
    if (!checked)
        throw SyncSocketException(QStringLiteral("Invalid port, address = %1, port = %2")
                                      .arg(candidate, QString::number(port)));
    return *checked;
}

// Called at the start of the work and again after a wait, because close() can run while a
// coroutine is suspended.
void throwIfClosed(const ClientState &state)
{
    if (state.closed)
        throw clientClosedFailure();
}

QCoro::Task<QStringList> resolveCandidateHosts(std::shared_ptr<ClientState> state, QString host)
{
    return candidateHosts(std::move(state), std::move(host));
}

void rememberSuccessfulHost(ClientState &state, const QString &host, const QString &answering,
    const QStringList &candidates)
{
    state.rememberSuccessfulHost(host, answering, candidates);
}

const DeviceIdentity &ownIdentity(const ClientState &state)
{
    return state.identity;
}

// An empty pointer is a normal result; the attempt then opens a fresh connection.
SslSocketPtr takeIdleConnection(ClientState &state, const QString &key)
{
    if (state.closed)
        return {};
    return state.idle->take(key);
}

void keepIdleConnection(ClientState &state, const QString &key, SslSocketPtr socket)
{
    // close() has already cleared the pool and does not do so twice, so a socket handed back later
    // must be ended here.
    if (state.closed) {
        if (socket)
            socket->abort();
        return;
    }
    state.idle->keep(key, std::move(socket));
}

// raise() throws the concrete type, which the exception pointer then keeps. Copying through the
// base reference would cut it down to SyncException, and handlers for HttpException would no
// longer match.
std::exception_ptr toExceptionPtr(const SyncException &failure)
{
    try {
        failure.raise();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Keeps only a weak pointer, so an attempt does not prolong the life of the state. The attempt is
// not known to close() until _open registers it.
PinnedAttempt::PinnedAttempt(const std::shared_ptr<ClientState> &state, QString candidate,
    quint16 port, QString expectedFingerprint, QByteArray requestBytes)
    : _client(state)
    , _scheduler(*state->scheduler)
    , _candidate(std::move(candidate))
    , _port(port)
    , _expectedFingerprint(std::move(expectedFingerprint))
    , _requestBytes(std::move(requestBytes))
{
}

// Goes through the subclass's _fail, so the waiter gets the closed failure and the subclass
// applies its own settle-once rule.
void PinnedAttempt::abortForClose()
{
    _fail(std::make_shared<SyncSocketException>(clientClosedFailure()));
}

void PinnedAttempt::_open(qint64 openBoundMs, bool reuse)
{
    // Remembered because _onSocketClosed may have to open again, with the same bound.
    _openBoundMs = openBoundMs;
    const auto client = _client.lock();
    if (client)
        client->attempts.insert(this);
    // A pooled connection is tried when the caller allows it. With none available, the attempt
    // goes on as if reuse had not been asked for.
    if (reuse && client)
        _socket = takeIdleConnection(*client, _poolKey());
    if (!_socket) {
        _openFresh();
        return;
    }
    _reused = true;
    _armStep(openBoundMs, QStringLiteral("Opening the connection to %1 timed out"));
    // Queued so that _onConnected does not run inside the caller's _open. The attempt may be ended
    // before the event arrives, which empties _socket, hence the test.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (_socket)
                _onConnected();
        },
        Qt::QueuedConnection);
}

void PinnedAttempt::_openFresh()
{
    _connector = new PinnedTlsConnector(this);
    connect(_connector, &PinnedTlsConnector::connected, this, [this] { _onConnected(); });
    connect(
        _connector, &PinnedTlsConnector::failed, this, [this] { _fail(_connector->failure()); });
    // Armed before the connector starts. If starting fails at once, _fail cancels this timer;
    // armed afterwards, it would be left running on a settled attempt.
    _armStep(_openBoundMs, QStringLiteral("Opening the connection to %1 timed out"));
    _connector->start(_candidate, _port, _expectedFingerprint);
}

// Takes the socket from the connector, or uses the pooled one already in place. The peer may have
// hung up since, so the state is checked again. False means the attempt has already failed and the
// caller must just return.
bool PinnedAttempt::_takeSocket()
{
    if (!_socket && _connector)
        _socket = _connector->takeSocket();
    if (!_socket || _socket->state() != QAbstractSocket::ConnectedState) {
        _fail(_connectionClosed());
        return false;
    }
    return true;
}

void PinnedAttempt::_sendRequest(qint64 readBufferBytes, qint64 answerBoundMs)
{
    // A bounded buffer makes a fast sender wait until the data is read, instead of letting it pile
    // up in memory.
    _socket->setReadBufferSize(readBufferBytes);
    connect(_socket.get(), &QSslSocket::readyRead, this, [this] {
        // From the first answer bytes on, the request must not be repeated, and _onSocketClosed
        // relies on this flag for that.
        _answerStarted = true;
        _onReadable();
    });
    connect(_socket.get(), &QSslSocket::disconnected, this, [this] { _onSocketClosed(); });
    connect(_socket.get(), &QAbstractSocket::errorOccurred, this, [this] { _onSocketClosed(); });
    // The pin was checked when the handshake ended: only now do the headers, the token among
    // them, leave this device.
    _socket->write(_requestBytes);
    _armStep(answerBoundMs, QStringLiteral("Waiting for the answer from %1 timed out"));
    // Bytes that arrived before the handler above was connected raise no further signal by
    // themselves, so they are read here.
    _onReadable();
}

// A kept connection that the peer closed while it lay idle (its time-out, a restart) says so
// only once the request is out: the request goes again over a fresh connection.
void PinnedAttempt::_onSocketClosed()
{
    // Repeats only if no byte of the answer was seen or is waiting to be read. Clearing _reused
    // limits this to one repeat: a close on the fresh connection goes to _onClosed.
    if (_reused && !_answerStarted && _socket && _socket->bytesAvailable() == 0) {
        _reused = false;
        // Signals are cut first, because abort() can emit disconnected and would lead straight
        // back into this method.
        _socket->disconnect(this);
        _socket->abort();
        _socket.reset();
        _openFresh();
        return;
    }
    _onClosed();
}

// The text needs a %1, which is filled with candidate and port now, not when the timer fires. One
// timer member serves all steps, so arming a step takes the place of the previous one.
void PinnedAttempt::_armStep(qint64 boundMs, const QString &what)
{
    const QString message = what.arg(_where());
    _stepTimer = _scheduler.schedule(boundMs, [this, message, boundMs] {
        _fail(std::make_shared<SyncTimeoutException>(message, boundMs));
    });
}

// Closed forcibly: nothing of an attempt is reused.
void PinnedAttempt::_closeAll()
{
    // After the first call _detach returns an empty pointer, so repeated calls do nothing more.
    if (SslSocketPtr socket = _detach())
        socket->abort();
}

// The counterpart of _closeAll that keeps the connection for later use. The caller must have read
// the answer to its end, or the leftover bytes would be taken for the next one. If the client is
// gone, the socket is ended instead.
void PinnedAttempt::_release()
{
    const auto client = _client.lock();
    SslSocketPtr socket = _detach();
    if (client && socket)
        keepIdleConnection(*client, _poolKey(), std::move(socket));
    else if (socket)
        socket->abort();
}

// Ends the attempt's hold on the client, the timer, the connector and the socket, which it
// gives back without touching it.
SslSocketPtr PinnedAttempt::_detach()
{
    if (const auto client = _client.lock())
        client->attempts.erase(this);
    _stepTimer.cancel();
    // This may run inside the connector's own failed signal, so the connector is deleted later and
    // not on the spot.
    if (_connector) {
        _connector->abort();
        _connector->deleteLater();
        _connector = nullptr;
    }
    // Without this, an abort by the caller could call the close handlers of an attempt that has
    // already ended.
    if (_socket)
        _socket->disconnect(this);
    // Leaves the member empty, which is what the handlers test to see that the attempt no longer
    // has a connection.
    return std::move(_socket);
}

// The pin is part of the key, so a connection checked against one certificate is not looked up for
// a call that expects another.
QString PinnedAttempt::_poolKey() const
{
    return IdleConnectionPool::key(_candidate, _port, _expectedFingerprint);
}

QString PinnedAttempt::_where() const
{
    return _candidate + QLatin1Char(':') + QString::number(_port);
}

std::shared_ptr<const SyncException> PinnedAttempt::_connectionClosed() const
{
    return std::make_shared<SyncSocketException>(
        QStringLiteral("Connection closed, address = %1, port = %2")
            .arg(_candidate, QString::number(_port)));
}

} // namespace sync_network_detail

} // namespace paxlume
