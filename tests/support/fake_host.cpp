/*
 * Plays the host side of method and event channels, so a test scripts the answers and can inspect
 * the calls that arrived. The answer functions all end in answerLater(), which stores a handler in
 * the channel's method table; a single dispatcher per channel records each call and then looks its
 * handler up. Event channels keep their sink and their listen and cancel counts in the same shared
 * state. The installed callbacks hold that state weakly, so they do not extend its life.
 */
#include "support/fake_host.h"

#include "channels/channel_errors.h"

namespace paxlume::test {

FakeHost::FakeHost() = default;

void FakeHost::_installChannel(const QString &channel)
{
    // Inserting again would replace the channel's entry and lose the methods scripted so far.
    if (_state->channels.contains(channel))
        return;
    _state->channels.insert(channel, {});
    std::weak_ptr<State> weakState = _state;
    host().setMethodHandler(channel, [weakState, channel](MethodCall call, MethodReply reply) {
        auto state = weakState.lock();
        if (!state) {
            // The state may be gone while the handler is still installed; the caller then still
            // gets a reply.
            reply.notImplemented();
            return;
        }
        // Recorded before the lookup, so calls() also shows methods that have no scripted answer.
        state->calls.append({channel, call.method, call.arguments});
        // The lookup copies the handler, so it may script its own channel anew while it runs.
        const auto handler = state->channels.value(channel).methods.value(call.method);
        if (!handler) {
            reply.notImplemented();
            return;
        }
        handler(std::move(call), std::move(reply));
    });
}

void FakeHost::answer(const QString &channel, const QString &method, Answer answer)
{
    answerLater(channel, method, [answer = std::move(answer)](MethodCall call, MethodReply reply) {
        try {
            reply.success(answer(call.arguments));
        } catch (const PlatformException &error) {
            reply.error(error.code(), error.message(), error.details());
        }
    });
}

void FakeHost::answerValue(const QString &channel, const QString &method, const QVariant &value)
{
    answer(channel, method, [value](const QVariant &) { return value; });
}

void FakeHost::answerError(const QString &channel, const QString &method, const QString &code,
    const QString &message, const QVariant &details)
{
    answer(channel, method, [code, message, details](const QVariant &) -> QVariant {
        // Caught in answer(), which turns it into the error reply.
        throw PlatformException(code, message, details);
    });
}

void FakeHost::answerLater(const QString &channel, const QString &method, MethodHandler handler)
{
    _installChannel(channel);
    // Scripting a method again replaces its earlier answer. The handler owns the reply and may
    // keep it to answer later.
    _state->channels[channel].methods.insert(method, std::move(handler));
}

void FakeHost::registerChannel(const QString &channel)
{
    _installChannel(channel);
}

void FakeHost::removeChannel(const QString &channel)
{
    // Forgetting the channel lets a later answer install the dispatcher again. Calls already
    // recorded stay.
    _state->channels.remove(channel);
    host().setMethodHandler(channel, {});
}

QList<FakeHost::Call> FakeHost::calls(const QString &channel) const
{
    QList<Call> result;
    for (const auto &call : _state->calls) {
        if (channel.isEmpty() || call.channel == channel)
            result.append(call);
    }
    return result;
}

QList<FakeHost::Call> FakeHost::calls(const QString &channel, const QString &method) const
{
    QList<Call> result;
    for (const auto &call : calls(channel)) {
        if (call.method == method)
            result.append(call);
    }
    return result;
}

void FakeHost::provideEvents(const QString &channel)
{
    // Providing the same channel again starts from a fresh entry, dropping its sink and counts.
    _state->events.insert(channel, {});
    std::weak_ptr<State> weakState = _state;
    host().setStreamHandler(channel,
        {
            [weakState, channel](EventSink sink) {
                if (auto state = weakState.lock()) {
                    auto &script = state->events[channel];
                    // Only the latest sink is kept, so events go to whoever listened last.
                    script.sink = std::move(sink);
                    ++script.listens;
                }
            },
            [weakState, channel] {
                if (auto state = weakState.lock()) {
                    auto &script = state->events[channel];
                    script.sink = {};
                    ++script.cancels;
                }
            },
        });
}

bool FakeHost::isListening(const QString &channel) const
{
    return _state->events.value(channel).sink.isActive();
}

int FakeHost::listenCount(const QString &channel) const
{
    return _state->events.value(channel).listens;
}

int FakeHost::cancelCount(const QString &channel) const
{
    return _state->events.value(channel).cancels;
}

void FakeHost::emitEvent(const QString &channel, const QVariant &value)
{
    _state->events.value(channel).sink.success(value);
}

void FakeHost::emitError(
    const QString &channel, const QString &code, const QString &message, const QVariant &details)
{
    _state->events.value(channel).sink.error(code, message, details);
}

} // namespace paxlume::test
