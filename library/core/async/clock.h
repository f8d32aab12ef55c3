#pragma once

#include <QtGlobal>

namespace paxlume {

// Wall-clock time in whole milliseconds since the Unix epoch, injectable so that expiry and
// time-outs can be tested without waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual qint64 nowMs() const = 0;

    // The process-wide system clock.
    static const Clock &system();
};

// Microseconds since the epoch divided by 1000, rounded toward negative infinity.
class SystemClock final : public Clock {
public:
    qint64 nowMs() const override;
};

// A clock that moves only when told to; for tests.
class ManualClock final : public Clock {
public:
    explicit ManualClock(qint64 startMs = 1'700'000'000'000)
        : _nowMs(startMs)
    {
    }
    qint64 nowMs() const override { return _nowMs; }
    void setNowMs(qint64 nowMs) { _nowMs = nowMs; }
    void advanceMs(qint64 deltaMs) { _nowMs += deltaMs; }

private:
    qint64 _nowMs;
};

} // namespace paxlume
