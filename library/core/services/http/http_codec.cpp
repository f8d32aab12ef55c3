/*
 * Parses HTTP/1 messages step by step and serializes heads and chunks, with Boost.Beast doing the
 * grammar. Callers feed bytes, drop the count reported as consumed, and pass the rest again
 * together with newer data. The parser stops once at the end of the head, then collects decoded
 * body bytes in a buffer that the caller empties with takeBody. Serialization covers only the head
 * and chunk framing, so body bytes are sent by the caller.
 */
#include "core/services/http/http_codec.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>

#include <type_traits>

namespace paxlume::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Makes a deep copy, because Beast's views point into the input buffer and are valid only during
// the callback.
QByteArray toBytes(beast::string_view text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

// A request's Transfer-Encoding, when present, must be exactly "chunked" (one coding, in one
// field): with any other coding the length of the body cannot be told, and a message framed
// by a Content-Length beside it would leave the rest to be read as another request.
bool hasOnlyChunkedCoding(const Fields &fields)
{
    // Codings from all matching fields go into one list, so "gzip, chunked" in one field and
    // "chunked" in two fields both give two entries and are refused. A single " Chunked " passes
    // after trimming.
    QByteArrayList codings;
    for (const Field &field : fields) {
        if (field.name.compare("transfer-encoding", Qt::CaseInsensitive) == 0)
            codings += field.value.split(',');
    }
    if (codings.isEmpty())
        return true;
    return codings.size() == 1
        && codings.front().trimmed().compare("chunked", Qt::CaseInsensitive) == 0;
}

// Beast hands body bytes to these callbacks and expects them all to be taken.
template <bool isRequest>
class BeastParser final : public bhttp::basic_parser<isRequest> {
public:
    using Head = std::conditional_t<isRequest, RequestHead, ResponseHead>;

    explicit BeastParser(std::uint32_t headerLimit)
    {
        this->header_limit(headerLimit);
        // Callers count body bytes themselves, after their own checks.
        this->body_limit(boost::none);
        // Without eager parsing, put() returns after the head even when body bytes follow in the
        // same input. feed() relies on this to report the head first.
        this->eager(false);
    }

    Head head;
    // Body bytes without chunk framing, kept until takeBody() moves them out. It grows for as long
    // as the caller does not take them.
    QByteArray body;

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
        int version, beast::error_code &) override
    {
        if constexpr (isRequest) {
            head.method = toBytes(method);
            head.target = toBytes(target);
        }
        head.version = version;
    }

    void on_response_impl(int code, beast::string_view, int version, beast::error_code &) override
    {
        if constexpr (!isRequest)
            head.status = code;
        head.version = version;
    }

    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
        beast::error_code &) override
    {
        head.fields.append(Field {toBytes(name), toBytes(value)});
    }

    // Runs after the last field, when Beast has settled the message framing. An error set here
    // makes put() fail, and feed() reports it as malformed. Without a Content-Length,
    // head.contentLength is left untouched.
    void on_header_impl(beast::error_code &ec) override
    {
        if constexpr (isRequest) {
            if (!hasOnlyChunkedCoding(head.fields)) {
                ec = bhttp::error::bad_transfer_encoding;
                return;
            }
        }
        head.keepAlive = this->keep_alive();
        head.chunked = this->chunked();
        if (const auto length = this->content_length())
            head.contentLength = *length;
    }

    void on_body_init_impl(const boost::optional<std::uint64_t> &, beast::error_code &) override { }

    std::size_t on_body_impl(beast::string_view data, beast::error_code &) override
    {
        body.append(data.data(), qsizetype(data.size()));
        return data.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code &) override { }

    std::size_t on_chunk_body_impl(
        std::uint64_t, beast::string_view data, beast::error_code &) override
    {
        body.append(data.data(), qsizetype(data.size()));
        return data.size();
    }

    void on_finish_impl(beast::error_code &) override { }
};

// need_more must be filtered out before this call, since it would otherwise count as malformed. A
// refused Transfer-Encoding also ends up there.
ParseError classify(const beast::error_code &error)
{
    if (error == bhttp::error::header_limit)
        return ParseError::headTooLarge;
    if (error == bhttp::error::partial_message)
        return ParseError::truncated;
    return ParseError::malformed;
}

// Drives one Beast parser; shared by the request and the response side.
template <bool isRequest>
struct ParserState {
    explicit ParserState(std::uint32_t limit)
        : headerLimit(limit)
        , parser(limit)
    {
    }

    std::uint32_t headerLimit;
    BeastParser<isRequest> parser;
    ParseError error = ParseError::none;
    bool headReported = false;

    // The stored error is final: every later feed() or finish() consumes nothing and reports
    // failed again.
    ParseStep fail(qsizetype consumed, ParseError why)
    {
        error = why;
        return {consumed, ParseEvent::failed};
    }

    // Once the message is complete, further calls consume nothing, so bytes of a following message
    // stay with the caller. Example: a 40-byte head with Content-Length 10 arrives as 50 bytes.
    // The first call returns 40 with headComplete, and a second call with the other 10 returns 10
    // with complete.
    ParseStep feed(QByteArrayView input)
    {
        if (error != ParseError::none)
            return {0, ParseEvent::failed};
        if (parser.is_done())
            return {0, ParseEvent::complete};

        qsizetype consumed = 0;
        while (true) {
            const QByteArrayView rest = input.sliced(consumed);
            beast::error_code ec;
            const std::size_t used = rest.isEmpty()
                ? 0
                : parser.put(boost::asio::const_buffer(rest.data(), std::size_t(rest.size())), ec);
            consumed += qsizetype(used);
            // With no input left, put() is skipped and the result is treated as need_more, which
            // ends the loop below.
            if (rest.isEmpty())
                ec = bhttp::error::need_more;

            if (ec && ec != bhttp::error::need_more)
                return fail(consumed, classify(ec));

            if (parser.is_header_done() && !headReported) {
                headReported = true;
                // Stop here so the caller can check the head before any body byte is parsed.
                return {
                    consumed, parser.is_done() ? ParseEvent::complete : ParseEvent::headComplete};
            }
            // Body bytes parsed in this same step may still be waiting, so the caller must take
            // the body on complete as well as on bodyData.
            if (parser.is_done())
                return {consumed, ParseEvent::complete};
            // Testing used == 0 ends the loop when Beast makes no progress without reporting an
            // error. Only unconsumed bytes count against the limit: with a limit of 8192, a
            // leftover of 8191 waits for more and 8192 fails.
            if (ec == bhttp::error::need_more || used == 0) {
                // A head or a chunk header line that never ends must not grow without bound.
                if (input.size() - consumed >= qsizetype(headerLimit))
                    return fail(consumed, ParseError::headTooLarge);
                return {
                    consumed, parser.body.isEmpty() ? ParseEvent::needMore : ParseEvent::bodyData};
            }
        }
    }

    // Call when the peer has closed the connection. A response with neither Content-Length nor
    // chunked coding ends its body this way and becomes complete, while one that promised 10 bytes
    // and delivered 4 fails as truncated.
    ParseStep finish()
    {
        if (error != ParseError::none)
            return {0, ParseEvent::failed};
        if (parser.is_done())
            return {0, ParseEvent::complete};
        if (!parser.got_some())
            return fail(0, ParseError::truncated);
        beast::error_code ec;
        parser.put_eof(ec);
        if (ec)
            return fail(0, classify(ec));
        return {0, parser.is_done() ? ParseEvent::complete : ParseEvent::needMore};
    }
};

// Line breaks would end the field early and let the rest be read as another field: "a\r\nX: b"
// becomes "aX: b". Field names go through the same filter.
QByteArray cleanValue(const QByteArray &value)
{
    QByteArray cleaned = value;
    cleaned.removeIf([](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    return cleaned;
}

template <bool isRequest>
QByteArray serializeHead(bhttp::header<isRequest> &header, const Fields &fields)
{
    for (const Field &field : fields) {
        const QByteArray name = cleanValue(field.name);
        const QByteArray value = cleanValue(field.value);
        // insert() keeps repeated names, such as several Set-Cookie fields, where set() would
        // replace the earlier one.
        header.insert(beast::string_view(name.constData(), std::size_t(name.size())),
            beast::string_view(value.constData(), std::size_t(value.size())));
    }
    // Takes the caller's header by move, leaving it spent. No framing fields are added, so
    // Content-Length or Transfer-Encoding must be among the given fields.
    bhttp::message<isRequest, bhttp::empty_body> message(std::move(header));
    bhttp::serializer<isRequest, bhttp::empty_body> serializer(message);
    // Splitting makes the serializer finish the head separately from the body, which gives the
    // loop below its end condition.
    serializer.split(true);

    QByteArray out;
    beast::error_code ec;
    while (!serializer.is_header_done()) {
        serializer.next(ec, [&](beast::error_code &, const auto &buffers) {
            std::size_t total = 0;
            for (const auto buffer : beast::buffers_range_ref(buffers)) {
                out.append(static_cast<const char *>(buffer.data()), qsizetype(buffer.size()));
                total += buffer.size();
            }
            // The serializer advances only by what is consumed here, so the total must match the
            // bytes just copied or output would be repeated or lost.
            serializer.consume(total);
        });
        if (ec)
            break;
    }
    return out;
}

} // namespace

// Returns the first match only. A field present with an empty value gives an empty array, not
// none.
std::optional<QByteArray> findField(const Fields &fields, QByteArrayView name)
{
    for (const Field &field : fields) {
        if (field.name.compare(name, Qt::CaseInsensitive) == 0)
            return field.value;
    }
    return std::nullopt;
}

struct RequestParser::Impl : ParserState<true> {
    using ParserState::ParserState;
};

RequestParser::RequestParser(std::uint32_t headerLimit)
    : _impl(std::make_unique<Impl>(headerLimit))
{
}

// Defined after Impl, because destroying the owned object needs its complete type.
RequestParser::~RequestParser() = default;

ParseStep RequestParser::feed(QByteArrayView input)
{
    return _impl->feed(input);
}
const RequestHead &RequestParser::head() const
{
    return _impl->parser.head;
}
bool RequestParser::headComplete() const
{
    return _impl->parser.is_header_done();
}
bool RequestParser::isComplete() const
{
    return _impl->parser.is_done();
}
// Leaves the buffer empty, so feed() reports bodyData again only once new bytes have arrived.
QByteArray RequestParser::takeBody()
{
    return std::exchange(_impl->parser.body, {});
}
ParseError RequestParser::error() const
{
    return _impl->error;
}

// A Beast parser reads a single message, so the next request gets a new one with the same limit.
// Any untaken body and stored error are discarded, and references obtained from head() become
// invalid.
void RequestParser::reset()
{
    const std::uint32_t limit = _impl->headerLimit;
    _impl = std::make_unique<Impl>(limit);
}

struct ResponseParser::Impl : ParserState<false> {
    using ParserState::ParserState;
};

ResponseParser::ResponseParser(std::uint32_t headerLimit)
    : _impl(std::make_unique<Impl>(headerLimit))
{
}

ResponseParser::~ResponseParser() = default;

ParseStep ResponseParser::feed(QByteArrayView input)
{
    return _impl->feed(input);
}
ParseStep ResponseParser::finish()
{
    return _impl->finish();
}
const ResponseHead &ResponseParser::head() const
{
    return _impl->parser.head;
}
bool ResponseParser::headComplete() const
{
    return _impl->parser.is_header_done();
}
bool ResponseParser::isComplete() const
{
    return _impl->parser.is_done();
}
QByteArray ResponseParser::takeBody()
{
    return std::exchange(_impl->parser.body, {});
}
ParseError ResponseParser::error() const
{
    return _impl->error;
}

QByteArray serializeResponseHead(int status, const Fields &fields)
{
    bhttp::response_header<> header;
    header.version(11);
    // Beast throws for a status above 999, which includes a negative one after the conversion to
    // unsigned.
    header.result(unsigned(status));
    return serializeHead(header, fields);
}

QByteArray serializeRequestHead(QByteArrayView method, QByteArrayView target, const Fields &fields)
{
    bhttp::request_header<> header;
    header.version(11);
    header.method_string(beast::string_view(method.data(), std::size_t(method.size())));
    header.target(beast::string_view(target.data(), std::size_t(target.size())));
    return serializeHead(header, fields);
}

// The size line is in hexadecimal: "hello" becomes "5\r\nhello\r\n", and 26 bytes start with "1a".
// Data must not be empty, since a size of 0 marks the end of the body.
QByteArray chunkFrame(QByteArrayView data)
{
    QByteArray out = QByteArray::number(data.size(), 16);
    out.reserve(out.size() + data.size() + 4);
    out.append("\r\n");
    out.append(data);
    out.append("\r\n");
    return out;
}

// Ends a chunked body without trailer fields; send it once, after the last chunkFrame().
QByteArray lastChunk()
{
    return QByteArrayLiteral("0\r\n\r\n");
}

} // namespace paxlume::http
