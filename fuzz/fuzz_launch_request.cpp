// Feeds arbitrary bytes as a message on the single-instance socket (another start's request). A
// request that is taken must hold only absolute paths of existing files or folders and only
// "paxlume:" links, and must read back the same from its own message. Anything else (a crash,
// an exception, a sanitizer report) is a finding.

#include "host/app_links.h"
#include "host/single_instance/launch_request.h"

#include <QDir>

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
    const auto message = QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto request = LaunchRequest::fromMessage(message);
    if (!request)
        return 0;
    for (const auto &path : request->paths)
        check(QDir::isAbsolutePath(path) && isShareablePath(path));
    for (const auto &link : request->links)
        check(AppLinks::isAppLink(link));
    const auto again = LaunchRequest::fromMessage(request->toMessage());
    check(again && *again == *request);
    return 0;
}
