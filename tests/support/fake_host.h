#pragma once

// A scriptable host for tests of code that talks over channels: each test says which methods
// the host answers and how, sends events when it likes, and looks at the calls it received.
// Everything goes through a real ChannelLink, so answers and events arrive on a later loop turn
// exactly as with the real host.

#include "channels/messenger.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

namespace paxlume::test {

class FakeHost {
public:
    struct Call {
        QString channel;
        QString method;
        QVariant arguments;
    };

    // Gives the value to reply with; throw PlatformException to reply with an error.
    using Answer = std::function<QVariant(const QVariant &arguments)>;

    FakeHost();

    // The side to hand to the code under test.
    Messenger library() const { return _link.library(); }
    Messenger host() const { return _link.host(); }

    // Registers the channel (its other methods answer "not implemented") and the method's answer.
    void answer(const QString &channel, const QString &method, Answer answer);
    void answerValue(const QString &channel, const QString &method, const QVariant &value = {});
    void answerError(const QString &channel, const QString &method, const QString &code,
        const QString &message, const QVariant &details = {});
    // Answers through the reply whenever the test decides (keep the reply, answer later).
    void answerLater(const QString &channel, const QString &method, MethodHandler handler);
    // Registers the channel with no methods: every call is "not implemented".
    void registerChannel(const QString &channel);
    void removeChannel(const QString &channel);

    // Every call on a registered channel, in arrival order.
    QList<Call> calls(const QString &channel = {}) const;
    QList<Call> calls(const QString &channel, const QString &method) const;

    // Produces events on `channel` and counts the other side's listens and cancels.
    void provideEvents(const QString &channel);
    bool isListening(const QString &channel) const;
    int listenCount(const QString &channel) const;
    int cancelCount(const QString &channel) const;
    // Sent only while the other side listens, as with the real host.
    void emitEvent(const QString &channel, const QVariant &value);
    void emitError(const QString &channel, const QString &code, const QString &message,
        const QVariant &details = {});

private:
    struct ChannelScript {
        QHash<QString, MethodHandler> methods;
    };
    struct EventScript {
        EventSink sink;
        int listens = 0;
        int cancels = 0;
    };
    struct State {
        QHash<QString, ChannelScript> channels;
        QHash<QString, EventScript> events;
        QList<Call> calls;
    };

    void _installChannel(const QString &channel);

    ChannelLink _link;
    std::shared_ptr<State> _state = std::make_shared<State>();
};

} // namespace paxlume::test
