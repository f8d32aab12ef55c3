/*
 * Passes reads and writes straight to the shared preferences store; the setters call it without
 * suspending, so the change has been handed over by the time the caller gets its task.
 */
#include "core/services/diagnostics/diagnostics_preferences.h"

namespace paxlume {

std::optional<QString> StoredDiagnosticsPreferences::getString(const QString &key) const
{
    return _store->readText(key);
}

QCoro::Task<void> StoredDiagnosticsPreferences::setString(QString key, QString value)
{
    _store->setText(key, value);
    co_return;
}

std::optional<qint64> StoredDiagnosticsPreferences::getInt(const QString &key) const
{
    return _store->readInteger(key);
}

QCoro::Task<void> StoredDiagnosticsPreferences::setInt(QString key, qint64 value)
{
    _store->setInteger(key, value);
    co_return;
}

} // namespace paxlume
