#pragma once

#include "mqtt/client/Timer.h"

#include <QObject>

#include <functional>
#include <memory>

// Gives the heap's free pages back to the system once a burst of received
// messages has passed. A burst leaves freed packets, payloads, log lines and
// statements spread over the heap (and over the arenas of the threads that
// made them); the C library keeps such pages resident until told otherwise.
// The program trims once after each burst, never on a schedule: at rest no
// timer runs.
class THeapTrim {
public:
    // Messages since the last trim that make a burst worth a trim.
    static constexpr int BurstMessages = 1000;
    // The burst has passed when no message came for this long.
    static constexpr int QuietMs = 2000;

    explicit THeapTrim(QObject* owner);

    // One message handled.
    void Note();
    // How many trims ran.
    int Trims() const { return m_trims; }

    // The timer that tells a quiet moment, and what a trim does; tests replace both.
    void SetTimerFactory(const telvora::TimerFactory& factory);
    std::function<void()> Trim;

private:
    void check();

    QObject* m_owner;
    std::unique_ptr<telvora::Timer> m_quiet;
    qint64 m_messages = 0; // since the last trim
    qint64 m_seen = 0;     // at the last look
    int m_trims = 0;
};
