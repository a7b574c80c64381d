#pragma once

#include <QObject>

#include <functional>
#include <memory>

namespace telvora {

// A one-shot timer as the client needs it: start with an interval, stop, and a
// tick callback. The client never reads the clock itself, so tests can drive
// time with a fake implementation and run minutes of protocol in milliseconds.
class Timer {
public:
    virtual ~Timer() = default;

    // (Re)starts the timer so that it fires once, `msec` milliseconds from now.
    virtual void start(int msec) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    // The interval of the last start; 0 before the first.
    virtual int interval() const = 0;

    // Raised when the timer fires; the timer is already inactive by then.
    std::function<void()> onTimeout;
};

// Creates one timer; `parent` is the object whose thread the timer fires on.
using TimerFactory = std::function<std::unique_ptr<Timer>(QObject* parent)>;

// The production timer: a single-shot QTimer on the parent's thread.
std::unique_ptr<Timer> makeQtTimer(QObject* parent);

} // namespace telvora
