#pragma once

#include <QObject>

#include <functional>
#include <memory>

namespace telvora {

// A one-shot timer as the client needs it: start with an interval, stop, and a
// tick callback. The client reads the time only through its timers, so tests
// can drive time with a fake implementation and run minutes of protocol in
// milliseconds.
class Timer {
public:
    virtual ~Timer() = default;

    // (Re)starts the timer so that it fires once, `msec` milliseconds from now.
    virtual void start(int msec) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    // The interval of the last start; 0 before the first.
    virtual int interval() const = 0;
    // Milliseconds on the clock the timer runs on; only differences mean
    // anything. The default is the monotonic clock Qt's timers run on.
    virtual qint64 clockMs() const;

    // Raised when the timer fires; the timer is already inactive by then.
    std::function<void()> onTimeout;
};

// Creates one timer; `parent` is the object whose thread the timer fires on.
using TimerFactory = std::function<std::unique_ptr<Timer>(QObject* parent)>;

// The production timer: a single-shot coarse QTimer on the parent's thread
// (none of the client's waits needs the last few ms, and coarse timers let
// the system fold wake-ups together).
std::unique_ptr<Timer> makeQtTimer(QObject* parent);

} // namespace telvora
