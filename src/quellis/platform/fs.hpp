#pragma once
// Files of the daemon's private state directory (PV forecast cache, debug copies of requests and schedules).
//
// The directory may be a shared one such as /tmp, where any local user can plant a file or a symlink under a name
// the daemon uses. So a file is never written in place: the content goes to a new temporary file in the same
// directory (created exclusively, mode 0600, never through a symlink) that is then renamed over the name, which
// replaces a planted symlink instead of following it. A file read back must be a regular file owned by the
// daemon's user, opened without following a symlink.
//
//   write_state_file(dir, "pv_forecast_cached_0.json", text);   // FileError when it cannot be written
//   std::string text = read_state_file(dir, "pv_forecast_cached_0.json");
#include "quellis/errors.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quellis {

// A file of the state directory could not be written or read; the text names the file and the reason.
class FileError : public Error {
public:
    using Error::Error;
};

// Writes `content` as the file `name` (a plain file name, no "/") of `dir`, replacing what was there. The
// directory is created with mode 0700 when it does not exist (its parent must). FileError on any failure; no
// temporary file is left behind.
void write_state_file(const std::string &dir, const std::string &name, std::string_view content);

// Makes the private state directory ready at start-up: creates it with mode 0700 when it does not exist (its parent
// must). Answers a warning text when it cannot be made (the daemon runs on, each file of it then fails in turn). An
// existing one that is not a directory, belongs to another user or is writable by group or others is refused:
// FileError naming it and the reason, for a start that ends at once. In an existing one, the temporary files of
// writes that the end of an earlier process cut short are removed: the names write_state_file gives them
// (".<name>.XXXXXX") for a file name `is_own_file` accepts as one the daemon writes, regular files of the daemon's
// user. Nothing else is touched: the directory may hold files of others (a home directory is accepted).
std::optional<std::string> prepare_state_dir(const std::string &dir,
                                             const std::function<bool(std::string_view)> &is_own_file);

// The largest file of the state directory that is read back: no file the daemon writes there is larger (a cached
// PV forecast is an answer of a service, read within the same bound).
inline constexpr std::size_t MAX_STATE_FILE_BYTES = std::size_t{4} * 1024 * 1024;

// The content of the file `name` of `dir`. FileError when it is missing, a symlink, not a regular file, owned by
// another user, larger than `max_bytes` (refused before anything of it is read) or unreadable.
std::string read_state_file(const std::string &dir, const std::string &name,
                            std::size_t max_bytes = MAX_STATE_FILE_BYTES);

// The content of the file at `path`, a file the daemon is told to read (`what` names it in the errors: "the test
// forecast file"). It is opened without waiting (a FIFO or a device cannot hold the daemon up) and read only when it
// is a regular file of at most `max_bytes`: FileError otherwise, or when it is missing or unreadable.
std::string read_regular_file(const std::string &path, const std::string &what, std::size_t max_bytes);

} // namespace quellis
