/*
 * Holds the preferences as one JSON object in memory and mirrors it to a file. load() finds the
 * path and loadFile() turns the file into a store; after that no read touches the disk. The typed
 * readers share _read() and the typed setters share _set(), so the null rule and the unchanged
 * check each live in one place. A change is made in memory first, then _save() writes the whole
 * object, not just the changed key.
 */
#include "core/services/stores/preferences_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <utility>

namespace paxlume {

PreferencesStore PreferencesStore::load()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    if (folder.isEmpty())
        throw PreferencesError("Preferences: no application config folder is known");
    return loadFile(QDir(folder).filePath(QString::fromLatin1(kFileName)));
}

PreferencesStore PreferencesStore::loadFile(const QString &filePath)
{
    QFile file(filePath);
    // A missing file is the normal first start. Nothing is created here; the file appears with the
    // first change that reaches _save().
    if (!file.exists())
        return PreferencesStore(filePath, Json::object());
    if (!file.open(QIODevice::ReadOnly))
        throw PreferencesError("Preferences: the file cannot be read: " + filePath.toStdString());
    try {
        return PreferencesStore(filePath, parseJsonObjectText(file.readAll()));
    } catch (const JsonFormatError &error) {
        // Rewrapped so that callers handle one exception type for an unreadable and for a damaged
        // file.
        throw PreferencesError("Preferences: the file is damaged (" + std::string(error.what())
            + "): " + filePath.toStdString());
    }
}

PreferencesStore::PreferencesStore(QString filePath, Json values)
    : _filePath(std::move(filePath))
    , _values(std::move(values))
{
}

bool PreferencesStore::contains(const QString &key) const
{
    return _values.contains(key.toStdString());
}

template <class T>
std::optional<T> PreferencesStore::_read(const QString &key) const
{
    const std::string name = key.toStdString();
    const auto it = _values.find(name);
    // A stored null reads as absent here, although contains() answers true for the same key.
    if (it == _values.end() || it->is_null())
        return std::nullopt;
    return readJsonValue<T>(*it, name);
}

std::optional<bool> PreferencesStore::readBool(const QString &key) const
{
    return _read<bool>(key);
}

std::optional<qint64> PreferencesStore::readInteger(const QString &key) const
{
    return _read<qint64>(key);
}

std::optional<QString> PreferencesStore::readText(const QString &key) const
{
    return _read<QString>(key);
}

void PreferencesStore::setBool(const QString &key, bool value)
{
    _set(key, Json(value));
}

void PreferencesStore::setInteger(const QString &key, qint64 value)
{
    _set(key, Json(value));
}

void PreferencesStore::setText(const QString &key, const QString &value)
{
    _set(key, Json(value.toStdString()));
}

void PreferencesStore::_set(const QString &key, Json value)
{
    const std::string name = key.toStdString();
    const auto it = _values.find(name);
    // Compare kinds too: 1 and true, or 1 and 1.0, are different stored values.
    if (it != _values.end() && it->type() == value.type() && *it == value)
        return;
    _values[name] = std::move(value);
    _save();
}

void PreferencesStore::remove(const QStringList &keys)
{
    bool changed = false;
    // The erase stands left of the ||, so it runs for each key. With the operands swapped,
    // removing "a" and "b" would stop erasing once "a" was found.
    for (const auto &key : keys)
        changed = _values.erase(key.toStdString()) > 0 || changed;
    if (changed)
        _save();
}

void PreferencesStore::clear()
{
    if (_values.empty())
        return;
    // The root must stay an object, because loadFile() accepts nothing else on the next start.
    _values = Json::object();
    _save();
}

void PreferencesStore::_save() const
{
    const QString folder = QFileInfo(_filePath).absolutePath();
    if (!QFileInfo::exists(folder)) {
        if (!QDir().mkpath(folder))
            throw PreferencesError("Preferences: cannot create the config folder");
        // The application's own folder; its parents are shared and keep their modes.
        QFile::setPermissions(
            folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // QSaveFile writes to a temporary file and replaces the target in commit(). Leaving this
    // method earlier discards the temporary file and keeps the previous preferences.
    QSaveFile file(_filePath);
    if (!file.open(QIODevice::WriteOnly))
        throw PreferencesError("Preferences: cannot write the file: " + _filePath.toStdString());
    // Set on the temporary file, so the committed file is owner-only from its first byte.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray text = jsonToCompactText(_values);
    // A short write skips commit(), so truncated text does not replace the file.
    if (file.write(text) != text.size() || !file.commit())
        throw PreferencesError("Preferences: cannot write the file: " + _filePath.toStdString());
}

} // namespace paxlume
