#include "base/Worker.h"

#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

Q_LOGGING_CATEGORY(lcWorker, "telvora.worker")

namespace telvora {

namespace {

// Nothing may escape a thread, nor Qt's event loop.
template <typename F>
auto guarded(const char* what, F&& f) -> decltype(f())
{
    try {
        return f();
    } catch (const std::exception& error) {
        qCWarning(lcWorker) << what << "failed:" << error.what();
    } catch (...) {
        qCWarning(lcWorker) << what << "failed";
    }
    return decltype(f())(true);
}

} // namespace

struct Worker::State {
    std::mutex mutex;
    std::condition_variable wake;    // for the thread: a job, a stop, the idle time
    std::condition_variable room;    // for posters waiting with Full::Block
    std::condition_variable flushed; // for flush()

    // Guarded by mutex.
    std::size_t bound = 1;
    Full full = Full::Block;
    std::deque<Job> jobs;
    quint64 accepted = 0; // jobs queued so far
    quint64 finished = 0; // of them, run or dropped
    bool endWhenIdle = false;
    bool started = false;
    bool ended = false; // the thread ended by itself (endWhenIdle)
    bool stopping = false;
    Stop how = Stop::Discard;
    Job idle;
    Clock::time_point idleDue;
    std::deque<Step> answers; // for the owner, oldest first
    quint64 epoch = 0;        // raised by every stop: a pass under way ends
    Inbox* inbox = nullptr;   // on the owner's thread; gone with the worker or the owner
};

// The receiver of the answers on the owner's thread: a child of the owner, so
// it dies with it, and every call to it still queued goes with it. The call
// carries nothing: the answers themselves travel through the state, under its
// lock, which the call is queued under too. It is queued by the method's name,
// so none of our code reads memory the worker's thread wrote for Qt's queue
// (a functor's captures) before it takes that lock: Qt's own hand-over is
// invisible to a thread checker, whose Qt is not built for it.
//
// With a pass, the answers run from a zero-time timer, not from the queued
// call: under a steady stream the thread queues a call after almost every
// pass, and Qt's glib loop, once it has run its timers, runs them again only
// after a turn with nothing else waiting: the owner's own timers would wait
// for the end of the stream.
class Worker::Inbox : public QObject {
    Q_OBJECT
public:
    Inbox(std::shared_ptr<State> state, QObject* owner, std::chrono::milliseconds pass)
        : QObject(owner), m_state(std::move(state)), m_pass(pass), m_next(this)
    {
        m_next.setSingleShot(true);
        m_next.setInterval(0);
        connect(&m_next, &QTimer::timeout, this, [this] { runPass(); });
    }
    ~Inbox() override { detach(); }

    Q_INVOKABLE void deliver()
    {
        if (m_pass.count() <= 0)
            runPass();
        else if (!m_next.isActive())
            m_next.start();
    }
    // Every waiting answer, now, whatever the pass.
    void deliverAll()
    {
        m_next.stop();
        runPass(false);
    }
    // No answer reaches this inbox any more; those waiting are dropped.
    void detach()
    {
        std::deque<Step> dropped;
        std::lock_guard lock(m_state->mutex);
        if (m_state->inbox != this)
            return;
        m_state->inbox = nullptr;
        dropped.swap(m_state->answers);
    }
    // The worker begins anew with `state` (the old one stays with a thread left behind).
    void moveTo(std::shared_ptr<State> state)
    {
        detach();
        m_state = std::move(state);
        std::lock_guard lock(m_state->mutex);
        m_state->inbox = this;
    }

private:
    void runPass(bool bounded = true)
    {
        // An answer may destroy the owner or the worker, and with them this
        // inbox, or stop the worker: either ends the pass.
        const QPointer<Inbox> self(this);
        const std::shared_ptr<State> state = m_state;
        const auto passEnd = Clock::now() + m_pass;
        quint64 epoch = 0;
        {
            std::lock_guard lock(state->mutex);
            epoch = state->epoch;
        }
        for (;;) {
            Step step;
            {
                std::lock_guard lock(state->mutex);
                if (state->epoch != epoch || state->inbox != this || state->answers.empty())
                    return;
                // More keeps coming: the rest waits for the next pass, asked
                // for here since a post asks only when it finds none waiting.
                if (bounded && m_pass.count() > 0 && Clock::now() >= passEnd) {
                    m_next.start();
                    return;
                }
                step = std::move(state->answers.front());
                state->answers.pop_front();
            }
            const bool done = guarded("an answer", step);
            if (!self)
                return;
            if (!done) {
                std::lock_guard lock(state->mutex);
                if (state->epoch == epoch && state->inbox == this)
                    state->answers.push_front(std::move(step));
            }
        }
    }

    std::shared_ptr<State> m_state;
    const std::chrono::milliseconds m_pass;
    QTimer m_next;
};

// --------------------------------------------------------------------- Handle

bool Worker::Handle::answer(std::function<void()> answer) const
{
    return answerInSteps([answer = std::move(answer)] {
        answer();
        return true;
    });
}

bool Worker::Handle::answerInSteps(Step step) const
{
    if (!m_state)
        return false;
    std::lock_guard lock(m_state->mutex);
    if (m_state->stopping || !m_state->inbox)
        return false;
    const bool first = m_state->answers.empty();
    m_state->answers.push_back(std::move(step));
    if (first) {
        QMetaObject::invokeMethod(m_state->inbox, "deliver", Qt::QueuedConnection);
    }
    return true;
}

bool Worker::Handle::stopping() const
{
    if (!m_state)
        return true;
    std::lock_guard lock(m_state->mutex);
    return m_state->stopping;
}

void Worker::Handle::idleAt(Clock::time_point due, Job job) const
{
    if (!m_state)
        return;
    Job old;
    std::lock_guard lock(m_state->mutex);
    old = std::exchange(m_state->idle, std::move(job));
    m_state->idleDue = due;
}

// --------------------------------------------------------------------- Worker

Worker::Worker(Options options)
    : m_options(std::move(options)), m_state(std::make_shared<State>())
{
    m_state->bound = std::max<std::size_t>(1, m_options.bound);
    m_state->full = m_options.full;
    m_state->endWhenIdle = m_options.endWhenIdle;
    if (m_options.owner)
        m_state->inbox = new Inbox(m_state, m_options.owner, m_options.pass);
}

Worker::~Worker()
{
    stop(m_options.atDestruction);
    Inbox* inbox = nullptr;
    {
        std::lock_guard lock(m_state->mutex);
        inbox = m_state->inbox;
    }
    delete inbox; // it detaches itself
}

void Worker::start()
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->started && !m_state->ended)
            return;
        m_state->started = true;
        m_state->ended = false;
        m_state->stopping = false;
    }
    if (m_thread.joinable())
        m_thread.join(); // one that ended by itself
    try {
        m_thread = std::thread(&Worker::run, m_state, m_options.atStart, m_options.atExit);
    } catch (...) {
        std::lock_guard lock(m_state->mutex);
        m_state->started = false;
        throw;
    }
}

bool Worker::running() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->started && !m_state->ended && !m_state->stopping;
}

bool Worker::post(Job job)
{
    State& s = *m_state;
    {
        std::unique_lock lock(s.mutex);
        if (s.stopping)
            return false;
        if (s.jobs.size() >= s.bound) {
            switch (s.full) {
            case Full::Drop:
                return false;
            case Full::Coalesce:
                std::swap(s.jobs.back(), job); // the replaced one goes after the lock
                s.wake.notify_one();
                return true;
            case Full::Block:
                if (!s.started || s.ended)
                    return false;
                s.room.wait(lock, [&] { return s.jobs.size() < s.bound || s.stopping || !s.started || s.ended; });
                if (s.stopping || !s.started || s.ended)
                    return false;
                break;
            }
        }
        s.jobs.push_back(std::move(job));
        ++s.accepted;
    }
    s.wake.notify_one();
    return true;
}

void Worker::flush()
{
    State& s = *m_state;
    std::unique_lock lock(s.mutex);
    if (!s.started || s.ended || s.stopping)
        return;
    const quint64 target = s.accepted;
    s.flushed.wait(lock, [&] { return s.finished >= target || s.stopping || s.ended; });
}

void Worker::answerNow()
{
    Inbox* inbox = nullptr;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stopping)
            return;
        inbox = m_state->inbox;
    }
    // The inbox lives on this (the owner's) thread: it cannot go away meanwhile.
    if (inbox)
        inbox->deliverAll();
}

void Worker::stop(Stop how)
{
    std::deque<Job> dropped;
    std::deque<Step> answers;
    Job idle;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
        m_state->how = how;
        // Nothing runs the waiting jobs of a thread that never started.
        if (how != Stop::Drain || !m_state->started) {
            dropped.swap(m_state->jobs);
            m_state->finished += dropped.size();
        }
        answers.swap(m_state->answers);
        idle = std::exchange(m_state->idle, Job());
        ++m_state->epoch;
    }
    m_state->wake.notify_all();
    m_state->room.notify_all();
    m_state->flushed.notify_all();
    if (m_options.interrupt)
        guarded("an interrupt", [&] {
            m_options.interrupt();
            return true;
        });
    const auto stopped = [this] {
        std::lock_guard lock(m_state->mutex);
        m_state->started = false;
        m_state->ended = false;
        m_state->stopping = false;
    };
    if (!m_thread.joinable()) {
        stopped();
        return;
    }
    if (how != Stop::Leave) {
        m_thread.join();
        stopped();
        return;
    }
    // The thread keeps the old state until it ends; the worker goes on with a new one.
    m_thread.detach();
    auto fresh = std::make_shared<State>();
    fresh->bound = m_state->bound;
    fresh->full = m_state->full;
    fresh->endWhenIdle = m_state->endWhenIdle;
    Inbox* inbox = nullptr;
    {
        std::lock_guard lock(m_state->mutex);
        inbox = m_state->inbox;
    }
    if (inbox)
        inbox->moveTo(fresh);
    m_state = std::move(fresh);
}

void Worker::run(std::shared_ptr<State> state, Job atStart, Job atExit)
{
    State& s = *state;
    if (atStart)
        guarded("a worker's start", [&] {
            atStart();
            return true;
        });
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.stopping && (s.how != Stop::Drain || s.jobs.empty()))
            break;
        if (s.jobs.empty()) {
            if (!s.idle && s.endWhenIdle) {
                s.ended = true; // decided under the lock: a start after a post sees it
                s.room.notify_all();
                s.flushed.notify_all();
                break;
            }
            if (!s.idle) {
                s.wake.wait(lock);
                continue;
            }
            if (Clock::now() < s.idleDue) {
                s.wake.wait_until(lock, s.idleDue);
                continue;
            }
        }
        const bool queued = !s.jobs.empty();
        Job job;
        if (queued) {
            job = std::move(s.jobs.front());
            s.jobs.pop_front();
            s.room.notify_one();
        } else {
            job = std::exchange(s.idle, Job());
        }
        lock.unlock();
        guarded("a worker's job", [&] {
            job();
            return true;
        });
        job = nullptr; // what it holds goes here, off the lock
        lock.lock();
        if (queued) {
            ++s.finished;
            s.flushed.notify_all();
        }
    }
    Job idle = std::exchange(s.idle, Job());
    lock.unlock();
    idle = nullptr;
    if (atExit)
        guarded("a worker's end", [&] {
            atExit();
            return true;
        });
}

} // namespace telvora

#include "Worker.moc"
