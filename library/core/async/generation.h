#pragma once

#include <QtGlobal>

#include <memory>

namespace paxlume {

// For owners that stop and start again (a server, a discovery session, a channel's run) while
// work of an earlier run may still be suspended. Stamp the work before the first co_await and
// check the stamp after every one; stopping or restarting advances the generation:
//
//     const auto run = _generation.stamp();
//     co_await something();
//     if (!run) co_return;   // stopped or restarted since (or the owner is gone): drop the result
//
// A stamp also turns stale when the Generation itself is destroyed, so a stamp alone is enough
// where nothing but the run's own state is touched afterwards. For an object that can go away
// entirely, see AliveGuard.
class Generation {
public:
    class Stamp {
    public:
        bool isCurrent() const
        {
            const auto counter = _counter.lock();
            return counter && *counter == _value;
        }
        explicit operator bool() const { return isCurrent(); }

    private:
        friend class Generation;
        Stamp(std::weak_ptr<const quint64> counter, quint64 value)
            : _counter(std::move(counter))
            , _value(value)
        {
        }
        std::weak_ptr<const quint64> _counter;
        quint64 _value;
    };

    Generation() = default;
    Generation(const Generation &) = delete;
    Generation &operator=(const Generation &) = delete;

    Stamp stamp() const { return Stamp(_counter, *_counter); }
    // Every stamp taken so far is stale from now on.
    void advance() { ++*_counter; }

private:
    std::shared_ptr<quint64> _counter = std::make_shared<quint64>(0);
};

} // namespace paxlume
