#include "support/test_support.h"

#include <QDir>
#include <QStandardPaths>

namespace paxlume::test {

IsolatedEnvironment::IsolatedEnvironment()
    : _dir(std::make_unique<QTemporaryDir>())
    , _savedHome(qgetenv("HOME"))
    , _savedTmp(qgetenv("TMPDIR"))
{
    QStandardPaths::setTestModeEnabled(true);
    // Test mode keeps config and data under HOME, so a per-test HOME isolates them too.
    qputenv("HOME", _dir->path().toLocal8Bit());
    QDir(_dir->path()).mkpath(QStringLiteral("tmp"));
    qputenv("TMPDIR", path(QStringLiteral("tmp")).toLocal8Bit());
}

IsolatedEnvironment::~IsolatedEnvironment()
{
    qputenv("HOME", _savedHome);
    if (_savedTmp.isEmpty())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", _savedTmp);
}

QString IsolatedEnvironment::path(const QString &relative) const
{
    return QDir(_dir->path()).filePath(relative);
}

} // namespace paxlume::test
