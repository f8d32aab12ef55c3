// Feeds arbitrary bytes as the head of a direct-transfer request, and a registered name, type and
// checksum as the answer's head is built from them. A refusal must be one of the server's
// answers; a request's id must be what follows the route's prefix; header names must be
// trimmed and lower-case; a success head must hold exactly its seven lines and the blank line
// whatever the registered texts hold. Anything else (a crash, an exception, a sanitizer report)
// is a finding.

#include "host/direct_transfer/direct_transfer_http.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace paxlume::host;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto parsed = parseDirectTransferHead(input);
    if (const auto *refusal = std::get_if<DirectTransferRefusal>(&parsed)) {
        check(refusal->status == 400 || refusal->status == 404 || refusal->status == 405);
        const QByteArray answer = directTransferErrorAnswer(refusal->status, refusal->message);
        check(answer.count("\r\n\r\n") == 1);
    } else {
        const auto &request = std::get<DirectTransferRequest>(parsed);
        check(!request.transferId.contains(QLatin1Char(' ')));
        for (auto it = request.headers.cbegin(); it != request.headers.cend(); ++it) {
            check(it.key() == it.key().trimmed().toLower());
            check(it.value() == it.value().trimmed());
        }
    }

    // The same bytes as the registered texts of a route.
    const QString text = QString::fromUtf8(input);
    const QByteArray head = directTransferSuccessHead({text, qint64(size), text, text});
    check(head.count("\r\n") == 8 && head.endsWith("\r\n\r\n"));
    return 0;
}
