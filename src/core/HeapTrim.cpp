/*
 * Counts handled messages and, after at least BurstMessages, starts a one-shot quiet timer; check
 * re-arms it while messages still arrive, then resets the counts and calls Trim, which on glibc
 * hands free heap pages back through malloc_trim.
 */
#include "core/HeapTrim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

THeapTrim::THeapTrim(QObject* owner)
    : m_owner(owner)
{
    Trim = [] {
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
    };
    SetTimerFactory(telvora::makeQtTimer);
}

void THeapTrim::SetTimerFactory(const telvora::TimerFactory& factory)
{
    // A wait under way carries over to a replaced timer, which restarts the full quiet period.
    const bool waiting = m_quiet && m_quiet->isActive();
    m_quiet = factory(m_owner);
    m_quiet->onTimeout = [this] { check(); };
    if (waiting)
        m_quiet->start(QuietMs);
}

void THeapTrim::Note()
{
    // A counter per message; the timer starts once per burst, not per message.
    if (++m_messages >= BurstMessages && !m_quiet->isActive()) {
        m_seen = m_messages;
        m_quiet->start(QuietMs);
    }
}

void THeapTrim::check()
{
    // For example, m_seen 1000 against m_messages 1040 means the burst goes on, so the wait starts
    // again.
    if (m_messages != m_seen) {
        // Still arriving: look again later.
        m_seen = m_messages;
        m_quiet->start(QuietMs);
        return;
    }
    m_messages = 0;
    m_seen = 0;
    ++m_trims;
    if (Trim)
        Trim();
}
