/*
 * Reads settings from the runtime service and passes changes, renaming, unpairing and clearing to
 * its engine. Nothing is stored here, so a new value is not visible through this class until the
 * runtime reports it.
 */
#pragma once

#include "core/domain/repositories/settings_repository.h"
#include "core/services/sync_runtime_service.h"

#include <memory>

namespace paxlume {
class SettingsRepositoryImpl final : public SettingsRepository {
public:
    explicit SettingsRepositoryImpl(SyncRuntimeService &runtime)
        : _runtime(runtime)
    {
    }

    Stream<SettingsSnapshot> watchSettings() const override { return _runtime.watchSettings(); }
    SettingsSnapshot currentSettings() const override { return _runtime.currentSettings(); }
    QCoro::Task<bool> setPaused(bool paused) override
    {
        return _runtime.engine().setPaused(paused);
    }
    QCoro::Task<void> setSetting(SyncSetting<bool> setting, bool value) override
    {
        return _runtime.engine().setSetting(setting, value);
    }
    // The setting's type picks the overload: SyncSetting<bool> takes the one above, an optional
    // text setting this one. An empty optional is passed on as such and is not turned into an
    // empty string.
    QCoro::Task<void> setSetting(
        SyncSetting<std::optional<QString>> setting, std::optional<QString> value) override
    {
        return _runtime.engine().setSetting(setting, std::move(value));
    }
    QCoro::Task<void> renameLocalDevice(QString name) override
    {
        return _runtime.engine().renameLocalDevice(std::move(name));
    }
    QCoro::Task<void> unpair(QString deviceId) override
    {
        return _runtime.engine().unpair(std::move(deviceId));
    }
    QCoro::Task<void> clearHistory() override { return _runtime.engine().clearHistory(); }
    QCoro::Task<void> debugClearAllData() override { return _runtime.engine().debugClearAllData(); }

private:
    SyncRuntimeService &_runtime;
};

} // namespace paxlume
