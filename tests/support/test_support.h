#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace paxlume::test {

// Per-test isolation: QStandardPaths in test mode and every standard location (config, data,
// cache, downloads, temp) pointed into a fresh temporary folder that is removed afterwards.
class IsolatedEnvironment {
public:
    IsolatedEnvironment();
    ~IsolatedEnvironment();

    QString root() const { return _dir->path(); }
    QString path(const QString &relative) const;

private:
    std::unique_ptr<QTemporaryDir> _dir;
    QByteArray _savedHome;
    QByteArray _savedTmp;
};

} // namespace paxlume::test
