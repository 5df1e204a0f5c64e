#include "quellis/platform/worker.hpp"

#include "quellis/errors.hpp"
#include "quellis/platform/clock.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace quellis {

namespace {
std::atomic<bool> worker_abandoned{false};
// How often a bounded stop looks whether the job has ended.
constexpr double WORKER_STOP_POLL_S = 0.005;
} // namespace

struct Worker::Outcome {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    std::exception_ptr failure;
};

Worker::~Worker() {
    stop();
}

void Worker::start(Job job) {
    if (busy())
        throw PreconditionError("A job is still running: it is taken back before the next one starts");
    _outcome = std::make_shared<Outcome>();
    _thread = std::jthread([outcome = _outcome, job = std::move(job)](std::stop_token stop) {
        std::exception_ptr failure;
        try {
            job(std::move(stop));
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(outcome->mutex);
            outcome->failure = failure;
            outcome->ended = true;
        }
        outcome->ended_cv.notify_all();
    });
}

bool Worker::ready() const {
    if (!busy())
        return false;
    std::lock_guard lock(_outcome->mutex);
    return _outcome->ended;
}

void Worker::wait() const {
    if (!busy())
        return;
    std::unique_lock lock(_outcome->mutex);
    _outcome->ended_cv.wait(lock, [this] { return _outcome->ended; });
}

void Worker::take() {
    if (!ready())
        throw PreconditionError("No ended job to take back");
    _thread.join();
    std::exception_ptr failure;
    {
        std::lock_guard lock(_outcome->mutex);
        failure = std::exchange(_outcome->failure, nullptr);
    }
    _outcome.reset();
    if (failure)
        std::rethrow_exception(failure);
}

void Worker::stop() noexcept {
    if (!busy())
        return;
    _thread.request_stop();
    _thread.join();
    _outcome.reset();
}

bool Worker::stop(double within_s) noexcept {
    if (!busy())
        return true;
    Clock &clock = process_clock();
    // Under a clock that tests drive, time moves only when they move it: the job is waited for, as its result is.
    if (!runs_in_real_time(clock)) {
        stop();
        return true;
    }
    _thread.request_stop();
    const double until = clock.monotonic() + within_s;
    for (;;) {
        {
            std::lock_guard lock(_outcome->mutex);
            if (_outcome->ended)
                break;
        }
        const double left = until - clock.monotonic();
        if (left <= 0) {
            // Left to end on its own: the thread holds what it shares with the Worker, the job what it works on.
            worker_abandoned = true;
            _thread.detach();
            _outcome.reset();
            return false;
        }
        clock.sleep(std::min(left, WORKER_STOP_POLL_S));
    }
    _thread.join();
    _outcome.reset();
    return true;
}

bool Worker::any_abandoned() {
    return worker_abandoned;
}

} // namespace quellis
