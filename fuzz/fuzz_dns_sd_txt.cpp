// Feeds arbitrary bytes as the TXT record of a discovered service (length-prefixed strings, as
// on the wire) with a host text in front, through the TXT reader and the candidate-host choice.
// Entries must stay within one TXT string and have a key; at most three candidates come out,
// each usable and listed once. Anything else (a crash, an exception, a sanitizer
// report) is a finding.

#include "core/services/dns_sd/dns_sd_backend.h"
#include "core/services/network_host_utils.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace paxlume;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    // First line: the resolved host; the rest: the TXT record.
    const qsizetype newline = input.indexOf('\n');
    const QString host = QString::fromUtf8(newline < 0 ? input : input.left(newline));
    const QByteArray record = newline < 0 ? QByteArray() : input.mid(newline + 1);

    QList<QByteArray> strings;
    for (qsizetype at = 0; at < record.size();) {
        const qsizetype length = quint8(record.at(at));
        strings.append(record.mid(at + 1, length));
        at += 1 + length;
    }

    DnsSdService service;
    service.host = host;
    service.txt = parseDnsSdTxtStrings(strings);
    for (const DnsSdTxtEntry &entry : service.txt) {
        if (entry.key.isEmpty())
            std::abort();
        // Key and value come from one TXT string of at most kDnsTxtStringMaxBytes bytes, and each
        // broken byte becomes one U+FFFD (three bytes in UTF-8).
        if (entry.key.toUtf8().size() + entry.value.toUtf8().size() > 3 * kDnsTxtStringMaxBytes)
            std::abort();
    }

    const QStringList hosts = buildDiscoveryCandidateHosts(
        service.host, service.txtValue(u"ip4").value_or(QString()), service.txtValue(u"name"));
    QStringList unique = hosts;
    if (hosts.size() > 3 || unique.removeDuplicates() != 0)
        std::abort();
    for (const QString &candidate : hosts) {
        if (!isUsablePeerHost(candidate))
            std::abort();
    }
    return 0;
}
