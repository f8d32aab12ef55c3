#include "packaging/app_icon.h"

#include <array>

namespace paxlume {

namespace {

// The sizes drawn from the SVG: what trays (16 to 24), menus, launchers and the window ask for.
constexpr std::array kSizes {256, 128, 64, 48, 32, 24, 22, 16};

} // namespace

QStringList appIconResourcePaths()
{
    QStringList paths;
    for (const int size : kSizes) {
        paths.append(QStringLiteral(":/paxlume/icons/hicolor/%1x%1/apps/%2.png")
                         .arg(QString::number(size), kAppIconName));
    }
    return paths;
}

QIcon appIcon()
{
    QIcon builtIn;
    for (const QString &path : appIconResourcePaths())
        builtIn.addFile(path);
    return QIcon::fromTheme(kAppIconName, builtIn);
}

} // namespace paxlume
