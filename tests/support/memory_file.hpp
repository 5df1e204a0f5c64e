#pragma once
// A read-write stream on a file that lives in memory only (memfd): a place for a handler to write to and the
// test to read back, without a file in any directory.
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

namespace quellis::testing {

// Open for reading and writing, positioned at the start; nullptr on failure. Close it with std::fclose.
inline std::FILE *memory_file() {
    int fd = memfd_create("quellis-test", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::FILE *file = fdopen(fd, "w+");
    if (file == nullptr)
        close(fd);
    return file;
}

} // namespace quellis::testing
