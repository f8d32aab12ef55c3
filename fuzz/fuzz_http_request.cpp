// Feeds arbitrary bytes, cut into pieces of arbitrary size, to the peer API's request framing and
// its decisions (route, protocol and token checks, body limit, body decoding), the way a
// connection does, several requests one after another as on a kept-alive connection; and to the
// answer framing the client uses. Refusals are fine; a crash, a sanitizer report, an exception of
// another kind or a buffer beyond the limits is a finding.

#include "core/services/http/http_codec.h"
#include "core/services/http/peer_api_router.h"
#include "core/services/sync_exceptions.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace paxlume;

namespace {

constexpr std::uint32_t kHeadLimit = 16 * 1024;
constexpr qint64 kMaxBodyBytes = 524'288;

bool acceptToken(const QString &deviceId, const QString &token)
{
    return deviceId == QLatin1String("peer") && token == QLatin1String("token");
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void decodeBody(const QByteArray &body)
{
    try {
        const Json value = decodeRequestBody(body);
        check(value.is_object());
    } catch (const SyncFormatException &) {
    } catch (const JsonFormatError &) {
    }
}

void fuzzRequests(QByteArrayView input, qsizetype pieceSize)
{
    http::RequestParser parser(kHeadLimit);
    QByteArray pending;
    QByteArray body;
    bool readingBody = false;
    qsizetype offset = 0;
    int requests = 0;
    while (requests < 16) {
        if (offset < input.size()) {
            const qsizetype take = std::min(pieceSize, input.size() - offset);
            pending.append(input.sliced(offset, take));
            offset += take;
        }
        const http::ParseStep step = parser.feed(pending);
        check(step.consumed >= 0 && step.consumed <= pending.size());
        pending.remove(0, step.consumed);
        // Whatever the parser leaves unconsumed is bounded by the head limit plus one piece.
        check(pending.size() <= qsizetype(kHeadLimit) + pieceSize);
        if (readingBody) {
            body.append(parser.takeBody());
            if (body.size() > kMaxBodyBytes)
                return; // refused: the connection closes
        }

        switch (step.event) {
        case http::ParseEvent::failed:
            check(parser.error() != http::ParseError::none);
            return;
        case http::ParseEvent::headComplete:
        case http::ParseEvent::complete:
            if (!readingBody) {
                const HeadScreening screening
                    = screenRequestHead(parser.head(), acceptToken, kMaxBodyBytes);
                check(screening.route.has_value() == (screening.verdict != HeadVerdict::notFound));
                if (screening.verdict != HeadVerdict::accept)
                    return; // answered without the body: the connection closes
                if (!peerApiRouteSpec(*screening.route).readsBody)
                    return;
                readingBody = true;
                body = parser.takeBody();
            }
            if (step.event == http::ParseEvent::complete) {
                decodeBody(body);
                parser.reset();
                body.clear();
                readingBody = false;
                ++requests;
            }
            break;
        case http::ParseEvent::needMore:
        case http::ParseEvent::bodyData:
            if (offset >= input.size() && step.consumed == 0)
                return;
            break;
        }
    }
}

void fuzzAnswer(QByteArrayView input, qsizetype pieceSize)
{
    http::ResponseParser parser(kHeadLimit);
    QByteArray pending;
    qint64 bodyBytes = 0;
    for (qsizetype offset = 0; offset < input.size();) {
        const qsizetype take = std::min(pieceSize, input.size() - offset);
        pending.append(input.sliced(offset, take));
        offset += take;
        const http::ParseStep step = parser.feed(pending);
        pending.remove(0, step.consumed);
        check(pending.size() <= qsizetype(kHeadLimit) + pieceSize);
        bodyBytes += parser.takeBody().size();
        if (step.event == http::ParseEvent::failed || step.event == http::ParseEvent::complete)
            return;
    }
    // The peer closed: a body delimited by the end of the stream completes, others are cut.
    parser.finish();
    bodyBytes += parser.takeBody().size();
    check(bodyBytes <= input.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    // First byte: which side; second: the size of the pieces the bytes arrive in.
    const bool answer = data[0] & 1;
    const qsizetype pieceSize = 1 + qsizetype(data[1]) * 37;
    const QByteArrayView input(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    if (answer)
        fuzzAnswer(input, pieceSize);
    else
        fuzzRequests(input, pieceSize);
    return 0;
}
