/*
 * Stores the navigator's address in a dynamic property of the engine and reads it back as the same
 * pointer type; a property never set yields null, and no ownership is taken.
 */
#include "core/presentation/navigation/root_navigator.h"

#include <QObject>
#include <QVariant>

namespace paxlume {

namespace {
constexpr auto kRootNavigatorProperty = "_paxlume_root_navigator";
} // namespace

RootNavigator *RootNavigator::of(const QObject *engine)
{
    if (!engine)
        return nullptr;
    return static_cast<RootNavigator *>(engine->property(kRootNavigatorProperty).value<void *>());
}

void RootNavigator::attach(QObject &engine, RootNavigator *navigator)
{
    engine.setProperty(kRootNavigatorProperty, QVariant::fromValue(static_cast<void *>(navigator)));
}

} // namespace paxlume
