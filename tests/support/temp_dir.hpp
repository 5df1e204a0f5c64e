#pragma once
// A private directory for one test: made by mkdtemp (mode 0700, a fresh name) under the temporary directory of
// the process ($TMPDIR, else /tmp), removed with everything in it when the object goes. Tests put their files
// here and never into the shared temporary directory itself.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quellis::testing {

class TempDir {
public:
    explicit TempDir(const std::string &prefix = "quellis-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        _path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return _path; }
    std::string str() const { return _path.string(); }
    std::filesystem::path operator/(const std::string &name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

} // namespace quellis::testing
