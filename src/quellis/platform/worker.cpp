#include "quellis/platform/worker.hpp"

#include "quellis/errors.hpp"

#include <utility>

namespace quellis {

Worker::~Worker() {
    stop();
}

void Worker::start(Job job) {
    if (busy())
        throw PreconditionError("A job is still running: it is taken back before the next one starts");
    {
        std::lock_guard lock(_mutex);
        _ended = false;
        _failure = nullptr;
    }
    _thread = std::jthread([this, job = std::move(job)](std::stop_token stop) {
        std::exception_ptr failure;
        try {
            job(std::move(stop));
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(_mutex);
            _failure = failure;
            _ended = true;
        }
        _ended_cv.notify_all();
    });
}

bool Worker::ready() const {
    if (!busy())
        return false;
    std::lock_guard lock(_mutex);
    return _ended;
}

void Worker::wait() const {
    if (!busy())
        return;
    std::unique_lock lock(_mutex);
    _ended_cv.wait(lock, [this] { return _ended; });
}

void Worker::take() {
    if (!ready())
        throw PreconditionError("No ended job to take back");
    _thread.join();
    std::exception_ptr failure;
    {
        std::lock_guard lock(_mutex);
        failure = std::exchange(_failure, nullptr);
    }
    if (failure)
        std::rethrow_exception(failure);
}

void Worker::stop() noexcept {
    if (!busy())
        return;
    _thread.request_stop();
    _thread.join();
    std::lock_guard lock(_mutex);
    _failure = nullptr;
}

} // namespace quellis
