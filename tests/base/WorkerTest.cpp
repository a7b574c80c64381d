#include "base/Worker.h"
#include "support/HandOver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using telvora::Worker;
using telvora::test::deliverHandedOver;
using namespace std::chrono_literals;

// A gate a job waits at; bounded, so a fault shows as a failed check, not a hang.
class Latch {
public:
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// What ran, in order, from whichever thread.
class Record {
public:
    void add(std::string what)
    {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(what));
    }
    std::vector<std::string> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

bool processEventsUntil(const std::function<bool()>& done)
{
    const QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Jobs run in order off the owner's thread; their answers, plain or in steps,
// run in order on the owner's thread, with and without passes, from the event
// loop or all at once when the owner asks (answerNow).
TEST(Worker, RunsJobsInOrderAndAnswersOnTheOwnersThread)
{
    for (const auto& [pass, now] : {std::pair{0ms, false}, std::pair{1ms, false}, std::pair{1ms, true}}) {
        SCOPED_TRACE(pass.count());
        SCOPED_TRACE(now ? "answered now" : "answered from the event loop");
        QObject owner;
        Record jobs;
        Record answers;
        std::atomic<bool> jobOnOwnerThread = false;
        std::atomic<bool> answerOffOwnerThread = false;
        const QThread* ownerThread = owner.thread();
        Worker worker({.owner = &owner, .bound = 8, .pass = pass});
        worker.start();
        for (int i = 0; i < 8; ++i) {
            const std::string name = std::to_string(i);
            ASSERT_TRUE(worker.post([&, name, handle = worker.handle()] {
                jobOnOwnerThread = jobOnOwnerThread || QThread::currentThread() == ownerThread;
                jobs.add(name);
                if (name == "3") {
                    // Three steps; the next answer waits behind all of them.
                    handle.answerInSteps([&, step = 0]() mutable {
                        answers.add("3." + std::to_string(step));
                        return ++step == 3;
                    });
                    return;
                }
                handle.answer([&, name] {
                    answerOffOwnerThread = answerOffOwnerThread || QThread::currentThread() != ownerThread;
                    answers.add(name);
                });
            }));
        }
        worker.flush();
        EXPECT_EQ(jobs.entries(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
        EXPECT_FALSE(jobOnOwnerThread);
        if (now)
            worker.answerNow();
        else
            ASSERT_TRUE(processEventsUntil([&] { return answers.entries().size() == 10; }));
        EXPECT_EQ(answers.entries(),
                  (std::vector<std::string>{"0", "1", "2", "3.0", "3.1", "3.2", "4", "5", "6", "7"}));
        EXPECT_FALSE(answerOffOwnerThread);
    }
}

// A full queue blocks, drops or coalesces, as chosen; the running job holds
// no place in it.
TEST(Worker, FullQueueFollowsItsPolicy)
{
    struct Case {
        const char* name;
        Worker::Full full;
        bool thirdAccepted;
        std::vector<std::string> ran;
    };
    const Case cases[] = {
        {"block", Worker::Full::Block, true, {"gate", "1", "2", "3"}},
        {"drop", Worker::Full::Drop, false, {"gate", "1", "2"}},
        {"coalesce", Worker::Full::Coalesce, true, {"gate", "1", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record ran;
        Latch gate;
        Latch gateRunning;
        std::atomic<bool> thirdReturned = false;
        bool thirdReturnedWhileFull = true;
        Worker worker({.bound = 2, .full = c.full});
        worker.start();
        ASSERT_TRUE(worker.post([&] {
            gateRunning.open();
            EXPECT_TRUE(gate.wait());
            thirdReturnedWhileFull = thirdReturned;
            ran.add("gate");
        }));
        ASSERT_TRUE(gateRunning.wait());
        ASSERT_TRUE(worker.post([&] { ran.add("1"); }));
        ASSERT_TRUE(worker.post([&] { ran.add("2"); }));
        std::atomic<bool> thirdAccepted = false;
        std::thread poster([&] {
            thirdAccepted = worker.post([&] { ran.add("3"); });
            thirdReturned = true;
        });
        if (c.full != Worker::Full::Block)
            poster.join();
        gate.open();
        if (poster.joinable())
            poster.join();
        worker.flush();
        EXPECT_EQ(thirdAccepted, c.thirdAccepted);
        EXPECT_EQ(ran.entries(), c.ran);
        if (c.full == Worker::Full::Block) {
            EXPECT_FALSE(thirdReturnedWhileFull);
        }
    }
}

// An answer never runs once its worker or its owner is gone: neither one
// waiting to be delivered nor one given by the job that was running then.
TEST(Worker, NoAnswerOnceTheWorkerOrTheOwnerIsGone)
{
    for (const bool ownerGoes : {false, true}) {
        SCOPED_TRACE(ownerGoes ? "owner goes" : "worker goes");
        auto owner = std::make_unique<QObject>();
        Latch answered;
        Latch released;
        std::atomic<int> delivered = 0;
        std::atomic<bool> lateAnswerTaken = true;
        auto worker = std::make_unique<Worker>(Worker::Options{.owner = owner.get(), .interrupt = [&] { released.open(); }});
        worker->start();
        worker->post([&, handle = worker->handle()] {
            handle.answer([&] { ++delivered; });
            answered.open();
            EXPECT_TRUE(released.wait());
            lateAnswerTaken = handle.answer([&] { ++delivered; });
        });
        ASSERT_TRUE(answered.wait());
        if (ownerGoes) {
            owner.reset();
            released.open();
            worker->flush();
            worker.reset();
        } else {
            worker.reset(); // its interrupt lets the job go on
        }
        ASSERT_TRUE(deliverHandedOver());
        EXPECT_EQ(delivered, 0);
        EXPECT_FALSE(lateAnswerTaken);
    }
}

// A stop while a job runs: the job ends (or, left, ends by itself later), the
// waiting jobs run or go as asked, and a job posted afterwards waits for the
// next start.
TEST(Worker, StopWhileAJobRuns)
{
    struct Case {
        const char* name;
        Worker::Stop how;
        std::vector<std::string> ran;
    };
    const Case cases[] = {
        {"drain", Worker::Stop::Drain, {"gate", "1", "2", "after stop", "after restart"}},
        {"discard", Worker::Stop::Discard, {"gate", "after stop", "after restart"}},
        {"leave", Worker::Stop::Leave, {"after stop", "after restart"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A job that is left behind may outlive this scope: it owns what it uses.
        auto ran = std::make_shared<Record>();
        auto gate = std::make_shared<Latch>();
        auto gateRunning = std::make_shared<Latch>();
        auto leftEnded = std::make_shared<Latch>();
        const bool leave = c.how == Worker::Stop::Leave;
        Worker worker({.bound = 4, .interrupt = [gate, leave] {
                           if (!leave)
                               gate->open();
                       }});
        worker.start();
        worker.post([ran, gate, gateRunning, leftEnded, leave] {
            gateRunning->open();
            const bool opened = gate->wait();
            if (leave) {
                leftEnded->open();
                return; // nobody reads `ran` for it: the stop did not wait
            }
            EXPECT_TRUE(opened);
            ran->add("gate");
        });
        ASSERT_TRUE(gateRunning->wait());
        worker.post([ran] { ran->add("1"); });
        worker.post([ran] { ran->add("2"); });
        worker.stop(c.how); // with Leave, returns while the job still waits at the gate
        EXPECT_FALSE(worker.running());
        EXPECT_TRUE(worker.post([ran] { ran->add("after stop"); }));
        gate->open();
        if (leave) {
            EXPECT_TRUE(leftEnded->wait());
        }
        worker.start();
        EXPECT_TRUE(worker.post([ran] { ran->add("after restart"); }));
        worker.flush();
        EXPECT_EQ(ran->entries(), c.ran);
    }
}

// The idle job runs once the queue has nothing before its time; a job that
// comes first runs first, and a later call replaces or cancels it.
TEST(Worker, IdleJobWaitsForTheQueue)
{
    struct Case {
        const char* name;
        bool replace;
        bool cancel;
        std::vector<std::string> ran;
    };
    const Case cases[] = {
        {"due", false, false, {"gate", "queued", "idle"}},
        {"replaced", true, false, {"gate", "queued", "second idle"}},
        {"cancelled", false, true, {"gate", "queued"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record ran;
        Latch gate;
        Latch gateRunning;
        // Held by the jobs and the idle jobs only: once it is gone, every idle
        // job has run or been dropped, and nothing more can be recorded.
        auto sentinel = std::make_shared<int>();
        const std::weak_ptr<int> watch = sentinel;
        Worker worker({.bound = 2});
        worker.start();
        worker.post([&, sentinel, handle = worker.handle()] {
            handle.idleAt(Worker::Clock::now(), [&, sentinel] { ran.add("idle"); });
            gateRunning.open();
            EXPECT_TRUE(gate.wait());
            ran.add("gate");
        });
        ASSERT_TRUE(gateRunning.wait());
        worker.post([&, sentinel, handle = worker.handle()] {
            ran.add("queued");
            if (c.replace)
                handle.idleAt(Worker::Clock::now(), [&, sentinel] { ran.add("second idle"); });
            if (c.cancel)
                handle.idleAt({}, {});
        });
        sentinel.reset();
        gate.open();
        const QDeadlineTimer deadline(5000);
        while (!watch.expired() && !deadline.hasExpired())
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(ran.entries(), c.ran);
    }
}

} // namespace
