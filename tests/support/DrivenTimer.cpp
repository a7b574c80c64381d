/*
 * Keeps a virtual millisecond count and a list of live timers: each DrivenTimer adds itself to its
 * clock's list when made and takes itself out when destroyed. start stores an absolute due time
 * and a start sequence number. advance, fireNext and nextDue all ask earliest() for the active
 * timer with the lowest due time, using the sequence number to break ties. If the clock is
 * destroyed first, it clears every timer's back-pointer, and those timers then count from time 0.
 */
#include "support/DrivenTimer.h"

#include <algorithm>
#include <stdexcept>

namespace telvora::test {

class DrivenClock::DrivenTimer final : public Timer {
public:
    explicit DrivenTimer(DrivenClock* clock)
        : m_clock(clock)
    {
        m_clock->m_timers.push_back(this);
    }
    ~DrivenTimer() override
    {
        if (m_clock) {
            auto& timers = m_clock->m_timers;
            timers.erase(std::remove(timers.begin(), timers.end(), this), timers.end());
        }
    }

    void start(int msec) override
    {
        m_interval = msec;
        m_active = true;
        // A negative interval counts as zero: start(-5) at time 100 is due at 100.
        m_due = (m_clock ? m_clock->m_now : 0) + std::max(msec, 0);
        // Timers due at the same moment fire in the order they were started.
        m_order = m_clock ? ++m_clock->m_sequence : 0;
    }
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }
    int interval() const override { return m_interval; }
    qint64 clockMs() const override { return m_clock ? m_clock->m_now : 0; }

    void fire()
    {
        // The flag is cleared before the callback, so an onTimeout that calls start() again leaves
        // the timer active with its new due time.
        m_active = false;
        if (onTimeout)
            onTimeout();
    }

    DrivenClock* m_clock;
    qint64 m_due = 0;
    quint64 m_order = 0;
    int m_interval = 0;
    bool m_active = false;
};

DrivenClock::DrivenClock() = default;

DrivenClock::~DrivenClock()
{
    // Timers may outlive the clock inside a component that a test keeps.
    for (DrivenTimer* timer : m_timers)
        timer->m_clock = nullptr;
}

TimerFactory DrivenClock::factory()
{
    return [this](QObject*) -> std::unique_ptr<Timer> { return std::make_unique<DrivenTimer>(this); };
}

// Linear scan over all timers. For two timers both due at 500, started as #3 and #7, #3 is chosen.
DrivenClock::DrivenTimer* DrivenClock::earliest() const
{
    DrivenTimer* best = nullptr;
    for (DrivenTimer* timer : m_timers) {
        if (!timer->m_active)
            continue;
        if (!best || timer->m_due < best->m_due
            || (timer->m_due == best->m_due && timer->m_order < best->m_order))
            best = timer;
    }
    return best;
}

void DrivenClock::advance(qint64 msec)
{
    const qint64 target = m_now + msec;
    // A timer that restarts itself with interval 0 would never let time move;
    // the bound turns such a fault into a test failure instead of a hang.
    for (int fired = 0;; ++fired) {
        if (fired > 10'000'000)
            throw std::runtime_error("DrivenClock: timers keep firing without time passing");
        DrivenTimer* next = earliest();
        if (!next || next->m_due > target)
            break;
        // Time jumps to each timer's own due moment, so a callback reading clockMs sees that
        // moment, not the end of the advance.
        m_now = next->m_due;
        next->fire();
    }
    // Time ends exactly on the target, also when no timer fell due.
    m_now = target;
}

bool DrivenClock::fireNext()
{
    DrivenTimer* next = earliest();
    if (!next)
        return false;
    // The max keeps time from ever moving backwards.
    m_now = std::max(m_now, next->m_due);
    next->fire();
    return true;
}

qint64 DrivenClock::nextDue() const
{
    DrivenTimer* next = earliest();
    // An overdue timer reports 0, not a negative wait.
    return next ? std::max<qint64>(next->m_due - m_now, 0) : -1;
}

int DrivenClock::activeCount() const
{
    return int(std::count_if(m_timers.begin(), m_timers.end(), [](DrivenTimer* t) { return t->m_active; }));
}

} // namespace telvora::test
