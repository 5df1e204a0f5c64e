#include "quellis/platform/clock.hpp"

#include <chrono>
#include <cmath>
#include <thread>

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

namespace {
std::shared_ptr<Clock> &current() {
    static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
    return c;
}
} // namespace

Clock &process_clock() { return *current(); }

std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c) {
    auto previous = current();
    current() = c ? std::move(c) : std::make_shared<SystemClock>();
    return previous;
}

std::tm local_tm(double epoch) {
    std::time_t t = static_cast<std::time_t>(std::floor(epoch));
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

double from_local_tm(std::tm tm) {
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

long utc_offset_s(double epoch) { return local_tm(epoch).tm_gmtoff; }

} // namespace quellis
