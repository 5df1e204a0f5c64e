#include "quellis/platform/clock.hpp"

#include "quellis/platform/whole_numbers.hpp"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

namespace quellis {

double SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep(double seconds) {
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool SystemClock::sleep_or_wake(double seconds, int wake_fd) {
    // One ppoll for the whole pause: a signal that only interrupts it (SIGHUP) resumes the rest of the wait; the stop
    // signals make `wake_fd` readable, also when they arrived before the wait began.
    const double until = monotonic() + seconds;
    for (double left = seconds; left > 0; left = until - monotonic()) {
        pollfd fd{wake_fd, POLLIN, 0};
        const auto whole = static_cast<long>(left);
        const timespec span{whole, static_cast<long>((left - static_cast<double>(whole)) * 1e9)};
        const int ready = ::ppoll(&fd, wake_fd >= 0 ? 1 : 0, &span, nullptr);
        if (ready > 0 && (fd.revents & POLLIN) != 0)
            return true;
        if (ready > 0) { // not a descriptor to wait on: wait without it
            sleep(left);
            return false;
        }
        if (ready == 0)
            return false;
        if (errno != EINTR) {
            sleep(left);
            return false;
        }
    }
    return false;
}

namespace {
std::shared_ptr<Clock> &current() {
    static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
    return c;
}
} // namespace

Clock &process_clock() {
    return *current();
}

std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c) {
    auto previous = current();
    current() = c ? std::move(c) : std::make_shared<SystemClock>();
    return previous;
}

std::tm local_tm(double epoch) {
    // Beyond every time the cast is bounded; localtime_r then finds no date and the fields stay 0.
    std::time_t t = saturated_int64(std::floor(epoch)).value_or(0);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string local_hh_mm(double epoch) {
    const std::tm tm = local_tm(epoch);
    return fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
}

double from_local_tm(std::tm tm) {
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

long utc_offset_s(double epoch) {
    return local_tm(epoch).tm_gmtoff;
}

} // namespace quellis
