#pragma once
// The fake clock for runs of the daemon: time stands still while the daemon works and moves only when it pauses
// (sleep) or when its driver moves it (advance, set_now). Hooks run around every pause, so a test or a simulated
// day can measure what the cycle left, change the household between cycles, look at what a cycle did, or end the
// run by throwing something that is not a std::exception (the daemon's catch-alls let it pass).
//
//   auto clock = std::make_shared<SteppingClock>(T0);
//   ScopedClock guard{clock};
//   clock->on_sleep = [&](double s) { if (s == 0.5 && ++cycles == 3) throw Stop{}; };
//
// A SimHub advanced by its driver moves this clock too (it is a FakeClock).
#include "quellis/platform/clock.hpp"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace quellis::sim {

class SteppingClock final : public FakeClock {
public:
    // The thread that builds the clock is the daemon's: only its readings count towards a spin (simulated
    // services read the clock on their own threads while the daemon waits for their answers).
    explicit SteppingClock(double start) : FakeClock(start), _daemon_thread(std::this_thread::get_id()) {}

    double now() const override {
        _count_read();
        return FakeClock::now();
    }
    double monotonic() const override {
        _count_read();
        return FakeClock::monotonic();
    }
    // Calls before_sleep, moves time on by `seconds` (not back), notes the pause and then calls on_sleep.
    void sleep(double seconds) override {
        _reads = 0;
        if (before_sleep)
            before_sleep(seconds);
        if (keep_sleeps)
            sleeps.push_back(seconds);
        advance(seconds);
        if (on_sleep)
            on_sleep(seconds);
    }

    // Called at every pause with its length, before time moves on (what the cycle left is still the present).
    std::function<void(double seconds)> before_sleep;
    // Called after every pause with its length.
    std::function<void(double seconds)> on_sleep;
    // Every pause so far, in order, while keep_sleeps is set. Runs over days of cycles switch it off, so the list
    // does not grow with them.
    std::vector<double> sleeps;
    bool keep_sleeps = true;

    // Calls `hook` at every reading past the first `reads` without a pause in between: time only moves in pauses,
    // so that is a loop that neither pauses nor returns. The hook is expected to throw.
    void on_spin(long reads, std::function<void()> hook) {
        if (reads <= 0)
            throw std::invalid_argument("on_spin: reads must be positive");
        _spin_reads = reads;
        _on_spin = std::move(hook);
    }

private:
    void _count_read() const {
        if (!_on_spin || std::this_thread::get_id() != _daemon_thread)
            return;
        if (++_reads > _spin_reads)
            _on_spin();
    }

    std::thread::id _daemon_thread;
    long _spin_reads = 0;
    std::function<void()> _on_spin;
    mutable std::atomic<long> _reads{0};
};

} // namespace quellis::sim
