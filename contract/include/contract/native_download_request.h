#pragma once

// One download that the library asks the host's native download client to run, as both sides
// hold it: the library builds it and sends it over "paxlume/file_ingress" (downloadDirectTransfer,
// keys in host_channels.h), the host reads it back from those arguments and runs it.

#include <QMap>
#include <QString>

#include <optional>

namespace paxlume {

// The caller builds the request id ("<transferId>@<host>:<port>@<uuid>"), the path
// ("/native-transfer/<transferId>"), the scheme and the headers. The expected fingerprint is
// passed on unchanged; the host ignores it.
struct NativeDownloadRequest {
    QString requestId;
    QString scheme;
    QString host;
    qint64 port = 0;
    QString path;
    QString destinationPath;
    QMap<QString, QString> headers;
    std::optional<QString> expectedFingerprint;
};

} // namespace paxlume
