#pragma once

// A host delegate launched with a test entry instead of the application library: the entry
// keeps the library's messenger, can put a root item into the main window, and records what the
// host looked like when it ran. Quitting is recorded, not done.

#include "channels/channel_errors.h"
#include "host/host_delegate.h"
#include "host/main_window.h"
#include "support/async_test_support.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <memory>

namespace paxlume::test {

inline const QByteArray kCounterRoot = "import QtQuick\nItem { property int counter: 0 }\n";

// Puts a root item into the view, owned by `owner`.
inline QQuickItem *addRootItem(QQuickView &view, QObject *owner)
{
    QQmlComponent component(view.engine());
    component.setData(kCounterRoot, QUrl(QStringLiteral("root.qml")));
    auto *item = qobject_cast<QQuickItem *>(component.create());
    if (!item)
        qFatal("root item: %s", qPrintable(component.errorString()));
    item->setParent(owner);
    item->setParentItem(view.contentItem());
    return item;
}

struct TestHost {
    enum class Root { atLaunch, none };
    enum class Quit { recorded, forReal };

    explicit TestHost(Root root = Root::atLaunch, host::HostDelegate::Options options = {},
        Quit quit = Quit::recorded)
    {
        if (quit == Quit::recorded)
            options.terminate = [this] { ++terminations; };
        if (!options.trayIconPaths)
            options.trayIconPaths = QStringList();
        delegate = std::make_unique<host::HostDelegate>(std::move(options));
        delegate->launch([this, root](Messenger messenger, QQuickView &view) {
            library = messenger;
            channelsSeenByEntry = delegate->channels().createdChannels();
            auto owner = std::make_unique<QObject>();
            if (root == Root::atLaunch)
                rootItem = addRootItem(view, owner.get());
            appOwner = owner.get();
            return owner;
        });
    }

    host::MainWindow &window() { return delegate->mainWindow(); }

    QVariant call(const QString &channel, const QString &method, const QVariant &arguments = {})
    {
        return awaitResult(library.invokeMethod(channel, method, arguments));
    }

    std::unique_ptr<host::HostDelegate> delegate;
    Messenger library;
    QStringList channelsSeenByEntry;
    QObject *appOwner = nullptr;
    QQuickItem *rootItem = nullptr;
    int terminations = 0;
};

// The events of one host channel as the library receives them.
struct EventRecorder {
    EventRecorder(const Messenger &library, const QString &channel)
        : subscription(library.eventStream(channel).listen(
            [this](const QVariant &event) { events.append(event); }))
    {
    }

    QVariantList events;
    Subscription subscription;
};

} // namespace paxlume::test
