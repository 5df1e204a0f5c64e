#include "support/binaries.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quellis::testing {

std::string project_binary(const std::string &name) {
    namespace fs = std::filesystem;
    auto usable = [](const fs::path &path) {
        std::error_code ec;
        return fs::is_regular_file(path, ec);
    };
    for (const char *variable : {"QUELLIS_E2E_BIN_DIR", "QUELLIS_BIN_DIR"}) {
        if (const char *dir = std::getenv(variable); dir && *dir) {
            fs::path path = fs::path(dir) / name;
            if (usable(path))
                return path.string();
        }
    }
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return "";
    // The test executables sit in their own folder of the build tree; this is the way from there to the top.
    fs::path path = (self.parent_path() / QUELLIS_TESTS_TO_BIN_DIR / name).lexically_normal();
    return usable(path) ? path.string() : "";
}

} // namespace quellis::testing
