/*
 * Turns the bytes of a request head into a request or a refusal, and builds the bytes of the
 * success head and of error answers. The functions share no state and do no I/O: the server passes
 * in the head without its closing blank line, looks up the route and checks the token itself, then
 * writes what is built here. Registered text is stripped of line breaks or percent-encoded before
 * it enters a head.
 */
#include "host/direct_transfer/direct_transfer_http.h"

#include "contract/peer_protocol.h"

#include <QStringDecoder>
#include <QStringList>
#include <QUrl>

namespace paxlume::host {

namespace {

using namespace peer_protocol;

const QLatin1StringView kRoutePrefix {kNativeTransferPathPrefix};

// The characters a URL path keeps unencoded besides the unreserved ones.
constexpr QByteArrayView kPathAllowed = "!$&'()*+,/:;=@";

// Neither CR nor LF may reach a head line from a registered value.
QString singleLine(QString text)
{
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\n'));
    return text;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    // A status without a case keeps its number but gets the phrase of 500, so a new status needs a
    // case here.
    default:
        return "Internal Server Error";
    }
}

} // namespace

std::variant<DirectTransferRequest, DirectTransferRefusal> parseDirectTransferHead(
    QByteArrayView head)
{
    using namespace direct_transfer_text;
    // The flag keeps a leading byte order mark as a character, so the first word is then not "GET"
    // and the head gets 405.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    const QString text = decoder.decode(head);
    if (decoder.hasError())
        return DirectTransferRefusal {400, kInvalidRequest};

    QStringList lines = text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return DirectTransferRefusal {400, kMissingRequestLine};

    const QStringList words = lines.first().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() < 2 || words.first() != QLatin1String("GET"))
        return DirectTransferRefusal {405, kMethodNotAllowed};
    if (!words.at(1).startsWith(kRoutePrefix))
        return DirectTransferRefusal {404, kTransferNotFound};

    DirectTransferRequest request;
    // Nothing is percent-decoded: "ab?x=1" after the prefix is the whole id. An empty id passes
    // here and fails at the route lookup.
    request.transferId = words.at(1).mid(kRoutePrefix.size());
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        // The first colon splits, so "a: b:c" gives "a" and "b:c".
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    return request;
}

QByteArray directTransferSuccessHead(const DirectTransferAnnouncement &announcement)
{
    QByteArray head;
    head += "HTTP/1.1 200 OK\r\n";
    head += "Content-Type: ";
    head += announcement.mimeType ? singleLine(*announcement.mimeType).toUtf8()
                                  : QByteArray("application/octet-stream");
    head += "\r\nConnection: close\r\n";
    const auto field = [&head](const char *name, const QByteArray &value) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    };
    field(kProtocolHeader, kProtocolVersion);
    // Encoding turns CR and LF into %0D and %0A, so singleLine is not needed; "a b.txt" becomes
    // "a%20b.txt".
    field(kFileNameHeader,
        QUrl::toPercentEncoding(announcement.fileName, kPathAllowed.toByteArray()));
    field(kFileSizeHeader, QByteArray::number(announcement.fileSizeBytes));
    // Without a checksum the line is still sent, with an empty value.
    field(kFileSha256Header, singleLine(announcement.checksumSha256.value_or(QString())).toUtf8());
    head += "\r\n";
    return head;
}

QByteArray directTransferErrorAnswer(int status, const QString &message)
{
    // Encoded first, because Content-Length counts bytes: "é" counts as 2.
    const QByteArray body = message.toUtf8();
    QByteArray answer;
    answer += "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    answer += "Content-Type: text/plain; charset=utf-8\r\n";
    answer += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    answer += "Connection: close\r\n\r\n";
    answer += body;
    return answer;
}

} // namespace paxlume::host
