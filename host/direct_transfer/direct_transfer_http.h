#pragma once

// The wire of the plain direct-transfer route, without I/O: the request head a receiver sends,
// read by one pure function, and the answers the server writes.
//
//   GET /native-transfer/<transferId> HTTP/1.1
//   x-paxlume-transfer-token: <token>
//   x-paxlume-device-id: <receiver's device id>
//
// The head is read leniently, as the receivers in the field write it: lines split at CR LF,
// empty lines dropped, the request line split at runs of spaces, the protocol word not checked,
// the transfer id taken raw (a query stays part of it), header names trimmed and lower-cased
// (a later duplicate wins) and lines without ":" ignored.

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <optional>
#include <variant>

namespace paxlume::host {

inline constexpr QByteArrayView kDirectTransferHeadEnd = "\r\n\r\n";

// A refusal: the status and the plain-text body of the error answer.
struct DirectTransferRefusal {
    int status = 0;
    QString message;

    bool operator==(const DirectTransferRefusal &) const = default;
};

struct DirectTransferRequest {
    QString transferId;
    // Lower-cased names to their trimmed values.
    QHash<QString, QString> headers;

    QString header(const QString &name) const { return headers.value(name); }
};

namespace direct_transfer_text {
inline const QString kInvalidRequest = QStringLiteral("Invalid request.");
inline const QString kMissingRequestLine = QStringLiteral("Missing request line.");
inline const QString kMethodNotAllowed = QStringLiteral("Method not allowed.");
inline const QString kTransferNotFound = QStringLiteral("Transfer not found.");
inline const QString kUnauthorized = QStringLiteral("Unauthorized transfer request.");
inline const QString kFileUnavailable = QStringLiteral("Transfer file is no longer available.");
inline const QString kUnableToOpen = QStringLiteral("Unable to open transfer file.");
} // namespace direct_transfer_text

// Reads the head (the bytes before the first CR LF CR LF). Gives the request, or the refusal
// for a head that is not UTF-8, has no request line, is not a GET or asks for another path.
std::variant<DirectTransferRequest, DirectTransferRefusal> parseDirectTransferHead(
    QByteArrayView head);

// What the success head announces about the served file.
struct DirectTransferAnnouncement {
    QString fileName;
    qint64 fileSizeBytes = 0;
    std::optional<QString> mimeType;
    std::optional<QString> checksumSha256;
};

// The seven lines and the blank line that precede the file's bytes; the body ends with the
// connection (no Content-Length, no chunking).
QByteArray directTransferSuccessHead(const DirectTransferAnnouncement &announcement);

// A whole error answer: status line, three headers, blank line and the message as UTF-8.
QByteArray directTransferErrorAnswer(int status, const QString &message);

} // namespace paxlume::host
