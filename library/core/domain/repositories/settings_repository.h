#pragma once

// The settings and the commands of the settings screen.
// The implementation forwards to the sync runtime and its engine: results and failures are theirs.

#include "core/async/broadcast_stream.h"
#include "core/domain/entities/sync_models.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <optional>

namespace paxlume {

class SettingsRepository {
public:
    virtual ~SettingsRepository() = default;

    virtual Stream<SettingsSnapshot> watchSettings() const = 0;
    virtual SettingsSnapshot currentSettings() const = 0;
    virtual QCoro::Task<bool> setPaused(bool paused) = 0;
    virtual QCoro::Task<void> setStartAtLogin(bool enabled) = 0;
    virtual QCoro::Task<void> setAutoApproveDownloadsEnabled(bool enabled) = 0;
    virtual QCoro::Task<void> setIncomingDownloadDirectory(std::optional<QString> directory) = 0;
    virtual QCoro::Task<void> renameLocalDevice(QString name) = 0;
    virtual QCoro::Task<void> unpair(QString deviceId) = 0;
    virtual QCoro::Task<void> clearHistory() = 0;
    virtual QCoro::Task<void> debugClearAllData() = 0;
};

} // namespace paxlume
