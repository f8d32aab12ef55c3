#pragma once

// Finds an item of a Qt Quick scene by objectName, through the visual children: Repeater and
// Loader items are visual children only, so QObject::findChild does not see them.

#include <QQuickItem>
#include <QString>

namespace paxlume::test {

inline QQuickItem *findItem(QQuickItem *root, const QString &objectName)
{
    if (!root)
        return nullptr;
    if (root->objectName() == objectName)
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findItem(child, objectName))
            return found;
    }
    return nullptr;
}

} // namespace paxlume::test
