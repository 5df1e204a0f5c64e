// Linked into the test executables that compute (unit/, sim/, slow/). With QUELLIS_TEST_NICE=N in the environment
// (scripts/test sets it) such a process lowers its own priority by N: beside it, the end-to-end tests, which wait in
// real time on a daemon and a simulated hub and judge what they see within bounds of seconds, get the CPU the moment
// they need it, and the computing tests take what is left. Without the variable nothing changes.
#include <cstdlib>
#include <unistd.h>

namespace {
namespace yield_cpu {

[[maybe_unused]] const int NICENESS = [] {
    const char *text = std::getenv("QUELLIS_TEST_NICE");
    const int niceness = text ? std::atoi(text) : 0;
    if (niceness > 0 && ::nice(niceness) == -1)
        return 0; // not lowered: the tests run as they would without the variable
    return niceness;
}();

} // namespace yield_cpu
} // namespace
