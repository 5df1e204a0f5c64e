#pragma once
// Sets the process time zone (TZ) for the life of a scope; local date-times follow it at once.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quellis::sim {

inline constexpr const char *CET_TZ = "CET-1CEST,M3.5.0,M10.5.0/3";

class ScopedTZ {
public:
    explicit ScopedTZ(const char *tz = CET_TZ) {
        if (const char *old = std::getenv("TZ"))
            _previous = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTZ() {
        if (_previous)
            setenv("TZ", _previous->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTZ(const ScopedTZ &) = delete;
    ScopedTZ &operator=(const ScopedTZ &) = delete;

private:
    std::optional<std::string> _previous;
};

} // namespace quellis::sim
