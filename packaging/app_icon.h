#pragma once

// Paxlume's one application icon: its name in the icon theme (the reverse-DNS application id,
// which every desktop file, the window, the trays and the notifications use) and the icon itself.

#include <QIcon>
#include <QString>
#include <QStringList>

namespace paxlume {

inline const QString kAppIconName = QStringLiteral("com.torvell.paxlume");

// The built-in copies of the icon (PNG resources), largest first.
QStringList appIconResourcePaths();

// The icon from the desktop's theme when it is installed there, else the built-in copy.
QIcon appIcon();

} // namespace paxlume
