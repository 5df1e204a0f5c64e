#include "quellis/platform/worker.hpp"
#include "quellis/quellisd.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    const int status = quellis::main(argc, argv);
    // A job left to end on its own on the way out may still run: the process ends without the destructors of the
    // objects such a job may still use (every log line is written and flushed as it goes).
    if (quellis::Worker::any_abandoned()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
