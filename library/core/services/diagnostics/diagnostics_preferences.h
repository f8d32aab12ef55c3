#pragma once

#include "core/services/stores/preferences_store.h"

#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace paxlume {

// The part of the preferences store that diagnostics keep their values in ("analytics_install_id",
// "analytics_first_seen_at_ms", "analytics_last_device_id"). Reads come from memory; a write
// changes what later reads see at once and completes when it is saved.
class DiagnosticsPreferences {
public:
    virtual ~DiagnosticsPreferences() = default;

    virtual std::optional<QString> getString(const QString &key) const = 0;
    virtual QCoro::Task<void> setString(QString key, QString value) = 0;
    virtual std::optional<qint64> getInt(const QString &key) const = 0;
    virtual QCoro::Task<void> setInt(QString key, qint64 value) = 0;
};

// The diagnostics values in the application's preferences file. The store must be the one
// instance that every user of that file shares: each instance rewrites the whole file from its
// own copy, so a second instance would undo the first one's changes.
class StoredDiagnosticsPreferences final : public DiagnosticsPreferences {
public:
    explicit StoredDiagnosticsPreferences(std::shared_ptr<PreferencesStore> store)
        : _store(std::move(store))
    {
    }

    std::optional<QString> getString(const QString &key) const override;
    QCoro::Task<void> setString(QString key, QString value) override;
    std::optional<qint64> getInt(const QString &key) const override;
    QCoro::Task<void> setInt(QString key, qint64 value) override;

private:
    std::shared_ptr<PreferencesStore> _store;
};

} // namespace paxlume
