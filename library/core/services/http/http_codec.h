#pragma once

// HTTP/1.1 framing for the peer API, without I/O: parsers are fed the bytes a socket delivered
// and say how many they consumed and what became complete; serializers give the bytes to write.
// Boost.Beast does the parsing and serializing inside http_codec.cpp; no Beast type leaks out.
//
// Beast's own limits are switched off (its 1 MB request body limit would fire before the
// protocol and token checks); callers count body bytes themselves. What the framing layer
// bounds is what it has to buffer: a head may not exceed its header limit, and a chunk header
// line no more than the same limit.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <cstdint>
#include <memory>
#include <optional>

namespace paxlume::http {

struct Field {
    QByteArray name;
    QByteArray value;
};
using Fields = QList<Field>;

// The first value of a field, names compared case-insensitively; nullopt when absent.
std::optional<QByteArray> findField(const Fields &fields, QByteArrayView name);

struct MessageFraming {
    int version = 11; // 10 for HTTP/1.0, 11 for HTTP/1.1
    Fields fields;
    bool keepAlive = false;
    bool chunked = false;
    std::optional<std::uint64_t> contentLength;
};

struct RequestHead : MessageFraming {
    QByteArray method; // as sent, e.g. "GET"
    QByteArray target; // as sent, e.g. "/file/download/t1?x=1"

    // Content-Length above zero or a chunked body.
    bool announcesBody() const { return chunked || (contentLength && *contentLength > 0); }
};

struct ResponseHead : MessageFraming {
    int status = 0;
};

enum class ParseEvent {
    needMore, // feed more bytes (everything offered that could be used was consumed)
    headComplete, // head() is valid; the body (if any) is not parsed yet
    bodyData, // takeBody() has bytes
    complete, // the message ended; takeBody() may still hold its last bytes
    failed, // error() says why; the connection cannot be used further
};

enum class ParseError {
    none,
    headTooLarge, // head, or a chunk header line, beyond the header limit
    malformed, // not HTTP/1.x, bad framing, conflicting lengths
    truncated, // the stream ended inside a message
};

struct ParseStep {
    qsizetype consumed = 0;
    ParseEvent event = ParseEvent::needMore;
};

// Parses one request at a time. Feed the unconsumed bytes of the connection, remove the
// `consumed` prefix, and act on the event; call reset() to parse the next request of a
// keep-alive connection. Parsing stops after the head, so a caller can answer (or refuse)
// before a single body byte is taken.
class RequestParser {
public:
    explicit RequestParser(std::uint32_t headerLimit);
    ~RequestParser();
    RequestParser(const RequestParser &) = delete;
    RequestParser &operator=(const RequestParser &) = delete;

    ParseStep feed(QByteArrayView input);
    const RequestHead &head() const;
    bool headComplete() const;
    bool isComplete() const;
    // Body bytes parsed since the last call.
    QByteArray takeBody();
    ParseError error() const;
    void reset();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// Parses one response. finish() tells the parser the connection ended, which completes a body
// delimited by the end of the stream and fails one that was cut short.
class ResponseParser {
public:
    explicit ResponseParser(std::uint32_t headerLimit);
    ~ResponseParser();
    ResponseParser(const ResponseParser &) = delete;
    ResponseParser &operator=(const ResponseParser &) = delete;

    ParseStep feed(QByteArrayView input);
    ParseStep finish();
    const ResponseHead &head() const;
    bool headComplete() const;
    bool isComplete() const;
    QByteArray takeBody();
    ParseError error() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// "HTTP/1.1 <status> <reason>" and the fields in the given order, ending with the blank line.
// Values lose any CR, LF or NUL so that no caller can split the head.
QByteArray serializeResponseHead(int status, const Fields &fields);
QByteArray serializeRequestHead(QByteArrayView method, QByteArrayView target, const Fields &fields);

// One chunk of a chunked body, and the last chunk that ends it.
QByteArray chunkFrame(QByteArrayView data);
QByteArray lastChunk();

} // namespace paxlume::http
