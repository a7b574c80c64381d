#pragma once

#include "mqtt/client/Timer.h"

#include <QtGlobal>

#include <memory>
#include <vector>

namespace telvora::test {

// A fake clock for timers: time stands still until a test advances it, and
// then every timer due on the way fires at its own moment, in order. So the
// 54-second retransmission sequence runs in microseconds and the instant of
// every tick is exact.
class DrivenClock {
public:
    DrivenClock();
    ~DrivenClock();
    DrivenClock(const DrivenClock&) = delete;
    DrivenClock& operator=(const DrivenClock&) = delete;

    // Hand this to the component under test.
    TimerFactory factory();

    // Milliseconds since the clock was made.
    qint64 now() const { return m_now; }
    // Moves time forward by `msec`, firing due timers in time order (a timer
    // started by a firing one fires within the same call when it falls due).
    void advance(qint64 msec);
    // Moves time to the next due timer and fires it; false when none is active.
    bool fireNext();
    // Time until the next due timer, or -1 when none is active.
    qint64 nextDue() const;
    // How many timers of this clock are running.
    int activeCount() const;

    class DrivenTimer;

private:
    friend class DrivenTimer;
    DrivenTimer* earliest() const;

    qint64 m_now = 0;
    quint64 m_sequence = 0;
    std::vector<DrivenTimer*> m_timers;
};

} // namespace telvora::test
