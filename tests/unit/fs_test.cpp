// Files of the state directory: written through a temporary file and a rename, never through a planted symlink,
// and read back only when they are the daemon's own regular files.
#include "quellis/optimizer/plenopt.hpp"
#include "quellis/platform/fs.hpp"
#include "quellis/platform/interrupt.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
namespace fs_test {

using namespace quellis;
using quellis::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Reads through a plain stream, which follows symlinks. A file that cannot be opened gives an
// empty string rather than an exception, so a missing file shows up as a failed comparison in the
// calling test.
std::string content_of(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The files the daemon writes into its state directory: those of the optimiser.
bool own_file(std::string_view name) {
    return optimizer::Plenopt::is_state_file(name);
}

// Hidden entries are listed too, so a leftover temporary file with a leading dot would show up in
// the comparisons. The names are sorted because directory iteration has no guaranteed order.
std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> out;
    for (const auto &entry : fs::directory_iterator(dir))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(StateFiles, AWriteReplacesTheFileAndLeavesNoTemporaryBehind) {
    TempDir tmp;
    const std::string dir = (tmp / "state").string();
    write_state_file(dir, "a.json", "first");
    // The second text differs in length from the first, so neither an append nor a write that left
    // the old file in place could pass the check that follows.
    write_state_file(dir, "a.json", "second, longer");
    EXPECT_EQ(content_of(tmp / "state" / "a.json"), "second, longer");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"a.json"});
    // The directory did not exist: it is made private.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    // The comparison is exact: read and write for the owner and no bit for group or others, that
    // is mode 0600.
    EXPECT_EQ(fs::status(tmp / "state" / "a.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_state_file(dir, "a.json"), "second, longer");
}

TEST(StateFiles, ASymlinkPlantedAtTheNameIsReplacedNotFollowed) {
    TempDir tmp;
    const fs::path victim = tmp / "victim.txt";
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // symlink to it is used.
    std::ofstream(victim) << "precious";
    fs::create_directory(tmp / "state");
    fs::create_symlink(victim, tmp / "state" / "pv_forecast_cached_0.json");

    // Reading does not follow it either.
    EXPECT_THROW(read_state_file((tmp / "state").string(), "pv_forecast_cached_0.json"), FileError);
    // A rename replaces the directory entry itself. The link gives way to a regular file, and its
    // target keeps its text, which the next three checks confirm from both sides.
    write_state_file((tmp / "state").string(), "pv_forecast_cached_0.json", "{}");
    EXPECT_EQ(content_of(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(tmp / "state" / "pv_forecast_cached_0.json"));
    EXPECT_EQ(content_of(tmp / "state" / "pv_forecast_cached_0.json"), "{}");
}

TEST(StateFiles, OnlyTheDaemonsOwnRegularFilesAreReadBack) {
    TempDir tmp;
    const std::string dir = tmp.str();
    fs::create_directory(tmp / "a_directory");
    // A blocking open of a FIFO for reading waits until a writer appears. None ever does here, so
    // a reader that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((tmp / "a_fifo").c_str(), 0600), 0);
    std::ofstream(tmp / "big") << std::string(100, 'x');
    struct Case {
        const char *name;
        const char *reason; // in the error text
    } cases[] = {
        {"missing", "No such file"},
        {"a_directory", "not a regular file"},
        {"a_fifo", "not a regular file"},
        {"../escape", "not a plain file name"},
    };
    // Each refusal has to give its own reason, not merely throw. A FileError raised for some other
    // cause would pass a bare EXPECT_THROW but fails the search for the text here.
    for (const auto &c : cases) {
        try {
            read_state_file(dir, c.name);
            ADD_FAILURE() << c.name << " was read";
        } catch (const FileError &e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    // The third argument is the largest size accepted, and it is inclusive: the 100-byte file is
    // refused at 99 and read whole at 100.
    EXPECT_THROW(read_state_file(dir, "big", 99), FileError);
    EXPECT_EQ(read_state_file(dir, "big", 100).size(), 100u);
    // An empty directory name is an error on reading as well, whatever the file name.
    EXPECT_THROW(read_state_file("", "big"), FileError);

    // A file another user planted (only root can hand a file to someone else).
    if (geteuid() == 0) {
        std::ofstream(tmp / "foreign") << "{}";
        // The content and the name are unremarkable, so ownership alone can be the reason for the
        // refusal. Run as an ordinary user, the test skips this block and leaves the rule
        // unchecked.
        ASSERT_EQ(chown((tmp / "foreign").c_str(), 4242, 4242), 0);
        try {
            read_state_file(dir, "foreign");
            ADD_FAILURE() << "a foreign file was read";
        } catch (const FileError &e) {
            EXPECT_NE(std::string(e.what()).find("belongs to another user"), std::string::npos) << e.what();
        }
    }
}

TEST(StateFiles, AFileLargerThanAnyTheDaemonWritesIsRefusedUnread) {
    TempDir tmp;
    // The default limit from both sides: 4 << 20 is 4194304 bytes and still read, one byte more is
    // refused, and 15 << 20 (15728640 bytes) lies far beyond it.
    for (const std::size_t size : {std::size_t{4} << 20, (std::size_t{4} << 20) + 1, std::size_t{15} << 20}) {
        SCOPED_TRACE(size);
        // Sparse: the size is there, the blocks are not.
        { std::ofstream(tmp / "cache.json"); }
        // Opening the stream above truncated the file of the previous round to nothing, so each
        // round grows it afresh to exactly this size.
        fs::resize_file(tmp / "cache.json", size);
        if (size <= (std::size_t{4} << 20)) {
            EXPECT_EQ(read_state_file(tmp.str(), "cache.json").size(), size);
            continue;
        }
        try {
            read_state_file(tmp.str(), "cache.json");
            ADD_FAILURE() << "read";
        } catch (const FileError &e) {
            EXPECT_NE(std::string(e.what()).find("is larger than 4194304 bytes"), std::string::npos) << e.what();
        }
    }
}

TEST(StateFiles, AWriteBeyondTheFileSizeLimitIsAnErrorAndLeavesNothing) {
    // The daemon's signal set-up; without it the limit ends the process with SIGXFSZ in the middle of the write.
    install_interrupt_handler();
    TempDir tmp;
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // may raise the soft one again afterwards.
    struct rlimit low = before;
    low.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    // The message is kept and checked later, because the limit covers the whole process and has to
    // be lifted before anything else writes a file. If the write did not throw, the text stays
    // empty and the search for the reason fails.
    std::string error;
    try {
        // With the limit at 1000 bytes a write of 5000 cannot complete, so the failure comes while
        // the content is being written and not when the file is opened.
        write_state_file(tmp.str(), "big.json", std::string(5000, 'x'));
    } catch (const FileError &e) {
        error = e.what();
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_NE(error.find("File too large"), std::string::npos) << error;
    // Neither the final name nor a temporary file may remain, so the failed write has to clean up
    // after itself.
    EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(StateFiles, AWriteThatCannotHappenIsAnErrorAndLeavesNothing) {
    TempDir tmp;
    std::ofstream(tmp / "a_file") << "x";
    const struct {
        const char *what;
        std::string dir;
    } cases[] = {
        {"the directory's place is taken by a file", (tmp / "a_file").string()},
        {"its parent does not exist", (tmp / "no" / "such").string()},
        {"no directory set", ""},
    };
    for (const auto &c : cases) {
        EXPECT_THROW(write_state_file(c.dir, "x.json", "{}"), FileError) << c.what;
    }
    // The directory itself is fine here. The name is at fault, since a state file is a plain name
    // without a path separator.
    EXPECT_THROW(write_state_file(tmp.str(), "sub/x.json", "{}"), FileError);
    // The one entry left is the file made at the start: no temporary file, and no "no" or "sub"
    // directory created on the way.
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"a_file"});
}

TEST(StateFiles, AReadOnlyDirectoryRefusesTheWrite) {
    // Root bypasses the permission bits, so the write would succeed and the expectation below
    // could not hold.
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into a read-only directory";
    TempDir tmp;
    fs::create_directory(tmp / "state");
    fs::permissions(tmp / "state", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(write_state_file((tmp / "state").string(), "x.json", "{}"), FileError);
    // Write permission is given back once the refusal is checked, since without it nothing inside
    // the directory could be deleted.
    fs::permissions(tmp / "state", fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(tmp / "state"));
}

TEST(StateDirectory, AMissingOneIsMadePrivateAndAnUnsafeOneIsRefused) {
    TempDir tmp;
    // Missing: made with mode 0700, nothing to say.
    const fs::path fresh = tmp / "fresh";
    // An empty optional means there is nothing to warn about. A warning is returned as text, while
    // a directory that must not be used raises FileError.
    EXPECT_EQ(prepare_state_dir(fresh.string(), own_file), std::nullopt);
    ASSERT_TRUE(fs::is_directory(fresh));
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);
    // There already, private: nothing to do.
    EXPECT_EQ(prepare_state_dir(fresh.string(), own_file), std::nullopt);
    // One that cannot be made: a warning naming it, no error.
    const fs::path orphan = tmp / "no-parent" / "state";
    // The parent is missing too and is not created along the way. This is the mild outcome: the
    // caller gets a message and can go on without the directory.
    const auto warning = prepare_state_dir(orphan.string(), own_file);
    ASSERT_TRUE(warning.has_value());
    EXPECT_NE(warning->find(orphan.string()), std::string::npos) << *warning;
    EXPECT_FALSE(fs::exists(orphan));

    struct Case {
        const char *name;
        std::function<fs::path()> make;
        const char *said;
    };
    // The lambdas only build paths, so the table may stand before the directories and the file are
    // created below. They have to exist by the time the loop runs.
    const Case unsafe[] = {
        {"writable by group", [&] { return fs::path(tmp / "group"); }, "writable by group or others"},
        {"writable by others", [&] { return fs::path(tmp / "others"); }, "writable by group or others"},
        {"a file", [&] { return fs::path(tmp / "file"); }, "is not a directory"},
    };
    fs::create_directory(tmp / "group");
    // Set explicitly, because the umask applies to the mode of a newly created directory but not
    // to a later change of permissions.
    fs::permissions(tmp / "group", fs::perms(0770));
    fs::create_directory(tmp / "others");
    // 0703 gives the group nothing and others write and search (2 + 1), so the write bit for
    // others is tested apart from the one for the group.
    fs::permissions(tmp / "others", fs::perms(0703));
    std::ofstream(tmp / "file") << "x";
    for (const auto &c : unsafe) {
        SCOPED_TRACE(c.name);
        const fs::path dir = c.make();
        try {
            prepare_state_dir(dir.string(), own_file);
            ADD_FAILURE() << "accepted";
        } catch (const FileError &e) {
            EXPECT_NE(std::string(e.what()).find(dir.string()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
        }
    }
    if (geteuid() == 0) {
        const fs::path foreign = tmp / "foreign";
        fs::create_directory(foreign);
        // Mode 0700 would pass the permission check, which leaves the owner as the only ground for
        // refusal.
        fs::permissions(foreign, fs::perms(0700));
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_THROW(prepare_state_dir(foreign.string(), own_file), FileError);
    }
}

// A write cut short by the way out (the process ended between the temporary file and its rename) leaves the temporary
// file; the next start removes it, and nothing else of the directory: a file of another program whose name only looks
// like a temporary one (a home directory's ".bashrc.backup") stays.
TEST(StateDirectory, TheTemporaryFilesOfWritesCutShortAreRemovedAtStart) {
    TempDir tmp;
    const fs::path dir = tmp / "state";
    // The first call creates the directory. The cleaning under test happens in the second call,
    // which finds it already filled.
    ASSERT_EQ(prepare_state_dir(dir.string(), own_file), std::nullopt);
    write_state_file(dir.string(), "pv_forecast_cached_0.json", "{}");
    // A temporary name is a dot, the state file's name, a dot and six characters: here
    // "pv_forecast_cached_0.json" and "Ab12Cd". All parts must fit, and own_file has to accept the
    // name in the middle.
    std::ofstream(dir / ".pv_forecast_cached_0.json.Ab12Cd") << "{\"cut";
    std::ofstream(dir / ".last_quellis_cp_schedule.csv.x9Y8z7") << "cut";
    // Not the daemon's temporary files: kept.
    const std::vector<std::string> others = {".bashrc.backup",
                                             ".vimrc.backup",
                                             ".keep",
                                             "notes.Ab12Cd",
                                             ".notes.txt.Ab12Cd",
                                             ".pv_forecast_cached_0.json.Ab12C",
                                             ".pv_forecast_cached_0.json.Ab12Cd.old",
                                             ".pv_forecast_cached_x.json.Ab12Cd",
                                             ".last_quellis_cp_schedule.csv.bak.x9Y8z7"};
    // Each name misses by one part. ".bashrc.backup" has the dot and six final characters, but
    // "bashrc" is no state file; "notes.Ab12Cd" lacks the leading dot; "Ab12C" has five
    // characters; "pv_forecast_cached_x.json" is not a name that own_file accepts.
    for (const auto &name : others)
        std::ofstream(dir / name) << "kept";
    // Of the daemon's names, but no regular file of its own: kept.
    std::ofstream(tmp / "elsewhere") << "kept";
    // Both this link and the directory below have perfectly formed temporary names, so only the
    // check of the file type can save them.
    fs::create_symlink(tmp / "elsewhere", dir / ".last_quellis_opti_pv_data.json.Qq11Ww");
    fs::create_directory(dir / ".pv_forecast_cached_1.json.Zz00Zz");
    EXPECT_EQ(prepare_state_dir(dir.string(), own_file), std::nullopt);
    std::vector<std::string> kept = others;
    // The finished state file is expected as well, while the two cut-short files are absent. The
    // comparison therefore proves the removal and the keeping at once.
    kept.insert(kept.end(), {".last_quellis_opti_pv_data.json.Qq11Ww", ".pv_forecast_cached_1.json.Zz00Zz",
                             "pv_forecast_cached_0.json"});
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(dir), kept);
    for (const auto &name : others)
        EXPECT_EQ(content_of(dir / name), "kept") << name;
    EXPECT_EQ(content_of(tmp / "elsewhere"), "kept");
}

} // namespace fs_test
} // namespace
