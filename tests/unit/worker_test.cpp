// One job at a time on a thread of its own: handed over, taken back with what it threw, stopped at once.
#include "quellis/errors.hpp"
#include "quellis/platform/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {
namespace worker_test {

using namespace quellis;
using namespace std::chrono_literals;

TEST(Worker, AJobRunsOnItsOwnThreadAndIsTakenBackWithWhatItThrew) {
    Worker worker;
    EXPECT_FALSE(worker.busy());
    EXPECT_FALSE(worker.ready());
    EXPECT_THROW(worker.take(), PreconditionError);

    std::atomic<bool> go{false};
    int result = 0; // the job's own until it is taken back
    std::thread::id job_thread;
    worker.start([&](std::stop_token) {
        while (!go)
            std::this_thread::sleep_for(1ms);
        job_thread = std::this_thread::get_id();
        result = 42;
    });
    EXPECT_TRUE(worker.busy());
    EXPECT_FALSE(worker.ready());
    EXPECT_THROW(worker.take(), PreconditionError);
    EXPECT_THROW(worker.start([](std::stop_token) {}), PreconditionError) << "one job at a time";
    go = true;
    worker.wait();
    EXPECT_TRUE(worker.ready());
    worker.take();
    EXPECT_EQ(result, 42);
    EXPECT_NE(job_thread, std::this_thread::get_id());
    EXPECT_FALSE(worker.busy());

    // The next job may start once the last was taken back; its error comes back with it.
    worker.start([](std::stop_token) { throw ValueError("no answer to read"); });
    worker.wait();
    EXPECT_THROW(worker.take(), ValueError);
    EXPECT_FALSE(worker.busy());
}

TEST(Worker, StopAsksTheJobToStopAndWaitsForIt) {
    struct Stopped {};
    Worker worker;
    std::atomic<bool> started{false};
    worker.start([&](std::stop_token stop) {
        started = true;
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;)
            if (stop.stop_requested())
                throw Stopped{};
            else
                std::this_thread::sleep_for(1ms);
    });
    while (!started)
        std::this_thread::sleep_for(1ms);
    const auto asked = std::chrono::steady_clock::now();
    worker.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
    EXPECT_FALSE(worker.busy());
    worker.stop(); // nothing left to stop

    // A worker that goes stops its job too.
    std::atomic<bool> saw_stop{false};
    {
        Worker short_lived;
        short_lived.start([&](std::stop_token stop) {
            while (!stop.stop_requested())
                std::this_thread::sleep_for(1ms);
            saw_stop = true;
        });
    }
    EXPECT_TRUE(saw_stop);
}

// On the way out nothing waits for a job beyond its bound: a job that does not end when asked (a read that hangs) is
// left to end on its own. The Worker is free again at once, and the job touches nothing of it when it ends later.
TEST(Worker, AJobThatDoesNotStopInTimeIsLeftToEndOnItsOwn) {
    struct Shared {
        std::atomic<bool> release{false};
        std::atomic<bool> ended{false};
    };
    auto shared = std::make_shared<Shared>();
    {
        Worker worker;
        worker.start([shared](std::stop_token) {
            // Deaf to the stop: waits for the test, at most 10 s.
            for (int i = 0; i < 10000 && !shared->release; ++i)
                std::this_thread::sleep_for(1ms);
            shared->ended = true;
            throw ValueError("ended late");
        });
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_FALSE(worker.stop(0.2)) << "it did not end";
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_GE(took, 200ms);
        EXPECT_LT(took, 1s);
        EXPECT_FALSE(worker.busy());
        EXPECT_FALSE(shared->ended);
        EXPECT_TRUE(Worker::any_abandoned());

        // Free for the next job, which ends when asked.
        worker.start([](std::stop_token stop) {
            while (!stop.stop_requested())
                std::this_thread::sleep_for(1ms);
        });
        EXPECT_TRUE(worker.stop(1.0));
        EXPECT_FALSE(worker.busy());
    }
    // The Worker is gone; the job ends now, and what it threw goes nowhere.
    shared->release = true;
    for (int i = 0; i < 2000 && !shared->ended; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(shared->ended);
    // Its thread finishes after setting the flag.
    std::this_thread::sleep_for(20ms);
}

} // namespace worker_test
} // namespace
