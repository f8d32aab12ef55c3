#pragma once

// The settings and the commands of the settings screen.
// The implementation forwards to the sync runtime and its engine: results and failures are theirs.

#include "core/async/broadcast_stream.h"
#include "core/domain/entities/sync_models.h"
#include "core/domain/entities/sync_settings.h"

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
    // Stores one of the settings (a text trimmed, none when blank).
    virtual QCoro::Task<void> setSetting(SyncSetting<bool> setting, bool value) = 0;
    virtual QCoro::Task<void> setSetting(
        SyncSetting<std::optional<QString>> setting, std::optional<QString> value)
        = 0;
    virtual QCoro::Task<void> renameLocalDevice(QString name) = 0;
    virtual QCoro::Task<void> unpair(QString deviceId) = 0;
    virtual QCoro::Task<void> clearHistory() = 0;
    virtual QCoro::Task<void> debugClearAllData() = 0;
};

} // namespace paxlume
