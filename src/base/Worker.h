#pragma once

#include <QObject>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace telvora {

// A thread of its own with a bounded queue of jobs, and a way back: answers
// that run on the thread of a given QObject (the owner, the window's as a
// rule), in the order they were given, through Qt's queued invocation.
//
// Jobs run one at a time, oldest first. What a post does when the queue is
// full is chosen per worker (Full). Answers never run once the worker has
// been asked to stop or is gone, nor once the owner is gone: those waiting
// are dropped, and so is one given after the stop was asked for, so the
// answer of a job that was running when the stop came never arrives.
//
// The worker is made, started, stopped and destroyed on the owner's thread;
// jobs may be posted from any thread (with Full::Block, never from one of its
// own jobs). Jobs give their answers through a Handle, from any thread.
class Worker {
    struct State;

public:
    using Clock = std::chrono::steady_clock;
    using Job = std::function<void()>;
    // An answer run in steps: true when done. One that is not stays first in
    // line and runs again, after the owner's pass has been checked, so a large
    // answer can be handed over in slices.
    using Step = std::function<bool()>;

    enum class Full {
        Block,    // the poster waits for room (while the thread runs; dropped otherwise)
        Drop,     // the new job is dropped
        Coalesce, // the new job takes the place of the newest waiting one, whose work it does as well
    };
    enum class Stop {
        Drain,   // the waiting jobs run first
        Discard, // the waiting jobs are dropped
        Leave,   // the waiting jobs are dropped and nobody waits for the running one:
                 // its thread ends by itself, so such a job must own whatever it uses
    };

    struct Options {
        QObject* owner = nullptr; // answers run on its thread; without one they are dropped
        std::size_t bound = 1;    // jobs waiting at most (the running one not counted)
        Full full = Full::Block;
        Stop atDestruction = Stop::Discard;
        // The thread ends once no job waits (and no idle job), instead of
        // waiting for the next: for a worker whose one job is long. A later
        // start, after the post, begins a new one.
        bool endWhenIdle = false;
        // The owner's share of one turn of its event loop. Zero runs every
        // waiting answer at once; otherwise a longer run of answers goes in
        // several passes from a zero-time timer, so the owner's thread paints
        // and runs its own timers in between.
        std::chrono::milliseconds pass{0};
        Job atStart{};   // on the thread, before its first job
        Job atExit{};    // on the thread, after its last job
        Job interrupt{}; // on the stopping thread once a stop is asked for: wakes a job that waits
    };

    // What a job holds to answer, and to learn that it is to end. Copies share
    // one worker; a handle outlives the worker harmlessly (its answers are dropped).
    class Handle {
    public:
        Handle() = default;
        // Queues `answer` for the owner's thread; false when it is dropped.
        bool answer(std::function<void()> answer) const;
        bool answerInSteps(Step step) const;
        // A stop has been asked for (or the worker is gone).
        bool stopping() const;
        // From a job: when no job comes before `due`, the thread runs `job`
        // then. A later call takes its place; an empty job cancels it. A stop
        // drops it.
        void idleAt(Clock::time_point due, Job job) const;

    private:
        friend class Worker;
        explicit Handle(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    explicit Worker(Options options);
    // Stops as Options::atDestruction says; then no answer of it runs.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the thread; the jobs posted before it then run. Nothing when it
    // runs already. Throws std::system_error when no thread can be started.
    void start();
    // Started, and neither stopped nor ended by itself since.
    bool running() const;
    // Queues a job (before start too); false when it is dropped: the queue is
    // full and Full says so, or a stop is under way.
    bool post(Job job);
    // Waits until every job accepted so far has run; at once when the thread
    // does not run, and when a stop is asked for meanwhile.
    void flush();
    // Asks the thread to end, drops every answer not yet run, and (but with
    // Leave) waits for it. Jobs posted afterwards wait for the next start.
    void stop(Stop how);
    Handle handle() const { return Handle(m_state); }
    // On the owner's thread: runs the answers waiting now, at once and to the
    // end, as a pass of their own would (an owner on its way out takes what
    // the thread has given it). Nothing once a stop was asked for.
    void answerNow();

private:
    class Inbox;
    static void run(std::shared_ptr<State> state, Job atStart, Job atExit);

    Options m_options;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

} // namespace telvora
