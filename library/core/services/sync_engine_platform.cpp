/*
 * Supplies the production defaults of an engine's surroundings: the user's standard folders, the
 * application's diagnostics and a scheduler shared by the whole process.
 */
#include "core/services/sync_engine_platform.h"

#include "core/services/diagnostics/app_diagnostics.h"

#include <QStandardPaths>

namespace paxlume {

SyncEngineFolders SyncEngineFolders::standard()
{
    // The values follow the order of the struct's fields: applicationSupport, incoming, downloads.
    // Partial downloads lie in a subfolder of the cache location, apart from the finished files.
    return SyncEngineFolders {
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
        QStandardPaths::writableLocation(QStandardPaths::CacheLocation)
            + QStringLiteral("/incoming"),
        QStandardPaths::writableLocation(QStandardPaths::DownloadLocation),
    };
}

SyncEnginePlatform::SyncEnginePlatform()
    : diagnostics(&AppDiagnostics::instance)
{
}

SyncEnginePlatform::SyncEnginePlatform(SyncEnginePlatform &&) noexcept = default;
SyncEnginePlatform &SyncEnginePlatform::operator=(SyncEnginePlatform &&) noexcept = default;
SyncEnginePlatform::~SyncEnginePlatform() = default;

Scheduler &SyncEnginePlatform::processScheduler()
{
    // Never destroyed: network calls still in flight at exit may hold it.
    static auto *const scheduler = new QtScheduler();
    return *scheduler;
}

} // namespace paxlume
