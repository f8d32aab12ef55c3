// Feeds arbitrary bytes to the update feed parser as a feed document. A document either fails
// with an error and no release, or gives at most one release whose version has a digit; version
// order is antisymmetric. Anything else (a crash, an exception, a sanitizer report) is a finding.

#include "core/services/updates/appcast_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace paxlume;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const AppcastContents contents = readAppcast(input);
    if (contents.error && contents.newestForLinux)
        std::abort();
    if (contents.newestForLinux) {
        const QString &version = contents.newestForLinux->version;
        if (!isComparableVersion(version))
            std::abort();
        const QString other = QString::fromUtf8(input.left(32));
        if (compareVersions(version, other) != -compareVersions(other, version))
            std::abort();
        AppcastReader::compareWithRunning(contents, other);
    }
    return 0;
}
