#pragma once
// How much longer a bound of wall time is given when the test and the processes it starts are a sanitizer build:
// their code runs several times slower, and a process ends with the leak check's scan of its memory. A test that
// checks a promise of the daemon's in seconds (a stop ends it within a second) keeps that bound in the other builds;
// under the sanitizers it catches the same fault (a wait of minutes) with room for their cost on a busy machine.
#include <chrono>

// QUELLIS_SANITIZED: this code is built with a sanitizer (g++'s and clang's ways of saying so), whose allocator and
// speed are not those of a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUELLIS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUELLIS_SANITIZED 1
#endif
#endif

namespace quellis::testing {

#ifdef QUELLIS_SANITIZED
inline constexpr int SANITIZER_SLOWDOWN = 3;
#else
inline constexpr int SANITIZER_SLOWDOWN = 1;
#endif

// `bound` in a plain build, SANITIZER_SLOWDOWN times it in a sanitizer build.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> sanitizer_slack(std::chrono::duration<Rep, Period> bound) {
    return bound * SANITIZER_SLOWDOWN;
}

} // namespace quellis::testing
