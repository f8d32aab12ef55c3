#pragma once

// The application's preferences: a typed key-value file (JSON object) in the application's
// config folder. Booleans stay booleans and integers stay integers, so a value stored with one
// type and read with another is a type error instead of a silent conversion.
//
// Reads come from the in-memory copy loaded once. Every change updates that copy at once and
// then rewrites the file atomically (QSaveFile, owner-only); a change that would leave the copy as
// it was does not touch the file. A file that exists but is not a JSON object fails the load and
// is left untouched, so nothing in it is lost.

#include "core/domain/json/json_codec.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace paxlume {

class PreferencesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PreferencesStore {
public:
    static constexpr auto kFileName = "preferences.json";

    // kFileName in the application's config folder; a missing file is an empty store.
    static PreferencesStore load();
    static PreferencesStore loadFile(const QString &filePath);

    QString filePath() const { return _filePath; }
    bool contains(const QString &key) const;

    // nullopt when the key is absent or null; JsonTypeError when it holds another type.
    std::optional<bool> readBool(const QString &key) const;
    std::optional<qint64> readInteger(const QString &key) const;
    std::optional<QString> readText(const QString &key) const;

    void setBool(const QString &key, bool value);
    void setInteger(const QString &key, qint64 value);
    void setText(const QString &key, const QString &value);
    // Removes the keys present, in one rewrite of the file.
    void remove(const QStringList &keys);
    void remove(const QString &key) { remove(QStringList {key}); }
    // Removes every key.
    void clear();

private:
    PreferencesStore(QString filePath, Json values);

    template <class T>
    std::optional<T> _read(const QString &key) const;
    void _set(const QString &key, Json value);
    void _save() const;

    QString _filePath;
    Json _values;
};

} // namespace paxlume
