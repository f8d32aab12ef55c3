#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace paxlume {

// The part of the preferences store that diagnostics keep their values in ("analytics_install_id",
// "analytics_first_seen_at_ms", "analytics_last_device_id"). Reads come from memory; a write
// changes what later reads see at once and completes when it is saved.
class DiagnosticsPreferences {
public:
    virtual ~DiagnosticsPreferences() = default;

    virtual std::optional<QString> getString(const QString &key) const = 0;
    virtual QCoro::Task<> setString(QString key, QString value) = 0;
    virtual std::optional<qint64> getInt(const QString &key) const = 0;
    virtual QCoro::Task<> setInt(QString key, qint64 value) = 0;
};

} // namespace paxlume
