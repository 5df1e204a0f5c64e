#include "quellis/platform/fs.hpp"

#include "quellis/logging_helpers.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace quellis {

namespace {

// `shown`: the path as the error shows it, cut (cut_text).
[[noreturn]] void fail(const std::string &what, const std::string &shown, int error) {
    throw FileError(fmt::format("{} {}: {}", what, shown, std::strerror(error)));
}

void check_name(const std::string &name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw FileError(fmt::format("'{}' is not a plain file name", name));
}

std::string path_of(const std::string &dir, const std::string &name) {
    if (dir.empty())
        throw FileError(fmt::format("No state directory is set for {}", name));
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

void ensure_directory(const std::string &dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            throw FileError(fmt::format("State directory {} is not a directory", cut_text(dir)));
        return;
    }
    if (errno != ENOENT)
        fail("Cannot use state directory", cut_text(dir), errno);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        fail("Cannot create state directory", cut_text(dir), errno);
}

class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0)
            ::close(_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return _fd; }
    // Closes now and reports the close's own error (a delayed write error shows here).
    int close() {
        const int result = ::close(_fd);
        _fd = -1;
        return result;
    }

private:
    int _fd;
};

} // namespace

namespace {
// Whether `name` is one write_state_file gives the temporary file of a file `is_own_file` accepts: "." + that name +
// "." and the six letters or digits mkostemp puts in place of "XXXXXX".
bool is_state_temp_name(std::string_view name, const std::function<bool(std::string_view)> &is_own_file) {
    constexpr std::size_t SUFFIX = 7; // ".XXXXXX"
    if (name.size() < 1 + 1 + SUFFIX || name.front() != '.' || name[name.size() - SUFFIX] != '.')
        return false;
    for (std::size_t i = name.size() - SUFFIX + 1; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return is_own_file(name.substr(1, name.size() - 1 - SUFFIX));
}

// Removes the temporary files of writes that were cut short (the process ended between the temporary file and its
// rename): the daemon's own regular files of those names only, never a symlink or anything else.
void remove_stale_state_temp_files(const std::string &dir, const std::function<bool(std::string_view)> &is_own_file) {
    DIR *listing = ::opendir(dir.c_str());
    if (!listing)
        return;
    const int dir_fd = ::dirfd(listing);
    while (const dirent *entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        struct stat st {};
        if (!is_state_temp_name(name, is_own_file) || ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(listing);
}
} // namespace

std::optional<std::string> prepare_state_dir(const std::string &dir,
                                             const std::function<bool(std::string_view)> &is_own_file) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT && ::mkdir(dir.c_str(), 0700) == 0)
            return std::nullopt;
        return fmt::format("Cannot create the state directory {}: {}. Its files (the cached PV forecasts, the "
                           "optimiser's copies) will not be kept.",
                           cut_text(dir), std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode))
        throw FileError(fmt::format("The state directory {} is not a directory", cut_text(dir)));
    if (st.st_uid != ::geteuid())
        throw FileError(fmt::format("The state directory {} belongs to another user (uid {}), not to the daemon's "
                                    "user (uid {})",
                                    cut_text(dir), st.st_uid, ::geteuid()));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw FileError(fmt::format("The state directory {} is writable by group or others (mode {:04o}); make it "
                                    "private: chmod 700 {}",
                                    cut_text(dir), st.st_mode & 07777, cut_text(dir)));
    remove_stale_state_temp_files(dir, is_own_file);
    return std::nullopt;
}

void write_state_file(const std::string &dir, const std::string &name, std::string_view content) {
    check_name(name);
    const std::string path = path_of(dir, name);
    ensure_directory(dir);
    // mkostemp creates the file exclusively with mode 0600; an existing name (a symlink included) is never opened.
    std::string temp = path_of(dir, "." + name + ".XXXXXX");
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0)
        fail("Cannot create a temporary file for", cut_text(path), errno);
    auto give_up = [&](const char *what, int error) {
        ::unlink(temp.c_str());
        fail(what, cut_text(path), error);
    };
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            give_up("Cannot write", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (fd.close() != 0)
        give_up("Cannot write", errno);
    // rename replaces the directory entry itself: a symlink planted at the name is replaced, not followed.
    if (::rename(temp.c_str(), path.c_str()) != 0)
        give_up("Cannot replace", errno);
}

namespace {

// Reads an open file after checking it is a regular file of at most `max_bytes` (and, when `owned` is set, the
// daemon user's own). `label` names it in the errors' texts: its path, or what it is and its path.
std::string read_checked_file(Fd &fd, const std::string &label, std::size_t max_bytes, bool owned) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail("Cannot read", label, errno);
    if (!S_ISREG(st.st_mode))
        throw FileError(fmt::format("{} is not a regular file", label));
    if (owned && st.st_uid != ::geteuid())
        throw FileError(fmt::format("{} belongs to another user", label));
    const auto refused = [&] {
        return FileError(fmt::format("{} is larger than {} bytes; it is refused unread", label, max_bytes));
    };
    if (static_cast<std::size_t>(st.st_size) > max_bytes)
        throw refused();
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("Cannot read", label, errno);
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
        // It grew while it was read.
        if (out.size() > max_bytes)
            throw refused();
    }
    return out;
}

} // namespace

std::string read_state_file(const std::string &dir, const std::string &name, std::size_t max_bytes) {
    check_name(name);
    const std::string path = path_of(dir, name);
    // O_NONBLOCK: a FIFO planted at the name must not hold the daemon up.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    const std::string shown = cut_text(path);
    if (fd.get() < 0)
        fail("Cannot open", shown, errno);
    return read_checked_file(fd, shown, max_bytes, true);
}

std::string read_regular_file(const std::string &path, const std::string &what, std::size_t max_bytes) {
    const std::string label = what + " " + cut_text(path);
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        fail("Cannot open", label, errno);
    return read_checked_file(fd, label, max_bytes, false);
}

} // namespace quellis
