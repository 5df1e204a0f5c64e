// The quellisd executable as a user meets it: exit statuses, standard output and standard error.
#include "support/binaries.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
namespace quellisd_cli_test {

extern char **environ;

namespace fs = std::filesystem;

namespace {

struct Result {
    int status = -1;
    std::string out, err;
    std::string all() const { return out + err; }
};

// A loopback port that refuses every connection for as long as the tests run: bound, never listening. A daemon
// pointed at it retries its hub connection without ever asking a resolver or reaching another machine.
std::string closed_port() {
    static const std::string port = [] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            throw std::runtime_error("cannot reserve a loopback port");
        return std::to_string(ntohs(addr.sin_port));
    }();
    return port;
}

std::string quellisd_path() {
    return quellis::testing::project_binary("quellisd");
}

// Runs quellisd with the arguments and an environment made of HOME and TMPDIR (both the private folder), PATH, TZ and
// the extra variables. A daemon that is still running (retrying its hub connection) after a second gets SIGINT, as a
// user's Ctrl-C. With `stderr_to_journal`, JOURNAL_STREAM names its standard error, as systemd names the stream it
// connects to the journal.
Result run(const std::vector<std::string> &args, const std::string &home,
           const std::map<std::string, std::string> &extra_env = {}, bool stderr_to_journal = false) {
    std::vector<std::string> argv_s = {quellisd_path()};
    if (argv_s[0].empty())
        throw std::runtime_error("quellisd not found");
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // Its state directory is a private one too, never the machine's.
    if (std::find(args.begin(), args.end(), "--state-dir") == args.end()) {
        argv_s.push_back("--state-dir");
        argv_s.push_back(home + "/state");
    }
    std::vector<std::string> env_s = {"HOME=" + home, "TMPDIR=" + home, "PATH=/usr/bin:/bin"};
    if (const char *tz = std::getenv("TZ"))
        env_s.push_back(std::string("TZ=") + tz);
    for (const auto &[k, v] : extra_env)
        env_s.push_back(k + "=" + v);

    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe");
    if (stderr_to_journal) {
        struct stat st {};
        if (fstat(err_pipe[1], &st) != 0)
            throw std::runtime_error("fstat");
        env_s.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    }
    std::vector<char *> argv, envp;
    for (auto &s : argv_s)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto &s : env_s)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
        posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv_s[0]);

    Result r;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    const auto started = std::chrono::steady_clock::now();
    auto interrupt_at = started + std::chrono::seconds(1);
    bool interrupted = false;
    while (open_fds > 0) {
        int timeout_ms = 20000;
        if (!interrupted)
            timeout_ms = static_cast<int>(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                interrupt_at - std::chrono::steady_clock::now())
                                                                .count()));
        int ready = poll(fds, 2, timeout_ms);
        if (ready == 0 && !interrupted) {
            // A slow start (a sanitizer build on a busy machine) may not have installed its SIGINT handler after a
            // second; its first log line says it has.
            if (r.err.empty() && std::chrono::steady_clock::now() < started + std::chrono::seconds(10)) {
                interrupt_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                continue;
            }
            kill(pid, SIGINT);
            interrupted = true;
            continue;
        }
        if (ready <= 0)
            break; // a hang: the assertions below report it
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return r;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class QuellisdCli : public ::testing::Test {
protected:
    std::string write(const std::string &name, const std::string &text, fs::perms mode = fs::perms(0600)) {
        auto path = home / name;
        std::ofstream(path) << text;
        fs::permissions(path, mode);
        return path.string();
    }
    Result quellisd(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {},
                    bool stderr_to_journal = false) {
        return run(args, home.string(), env, stderr_to_journal);
    }
    quellis::testing::TempDir scratch{"quellisd-cli"};
    fs::path home = scratch.path();
};

// Every line of standard error in the plain format: no time stamp, name, level, codemsg, message.
const std::regex
    PLAIN_LINE(R"(^quellis(\.[A-Za-z_.]+)? (DEBUG|INFO|WARNING|ERROR|CRITICAL) (-|[EWI]QUELLIS\d{4,}) .*$)");

} // namespace

TEST_F(QuellisdCli, VersionPrintsTheVersionAloneWithoutLogOutput) {
    std::string with_host = write("host.conf", "host = 10.0.0.3\n");
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--version", "-H", "10.0.0.2", "-d"}, {"-d", "--version", "--no-daemon", "-c", with_host}}) {
        Result r = quellisd(args, {{"QUELLIS_LOGLEVEL", "DEBUG"}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\d+\.\d+\.\d+\n)"))) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// What `systemctl status` shows of a daemon without a host is its last lines: the reason, where the host goes, and
// where the options are explained; never a page of option help.
TEST_F(QuellisdCli, MissingHostIsRejectedWithWhereTheHostGoes) {
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{}, {"-n", "-d"}, {"--list-log-filters"}, {"--version"}}) {
        Result r = quellisd(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
        const auto lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 2u) << r.err;
        EXPECT_NE(lines[0].find("no hub host given: set `host = <address of the hub>` in "), std::string::npos)
            << lines[0];
        EXPECT_NE(lines[0].find("or give -H/--host."), std::string::npos) << lines[0];
        EXPECT_EQ(lines[1], "quellisd --help lists every option.");
        EXPECT_EQ(r.out, "");
    }
    Result help = quellisd({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Hub host address"), std::string::npos);
}

// Run as the unit runs it, its standard error the journal's stream: every line it writes there, the log's and those of
// a setting that ends the start, carries the journal's priority of its level; on any other stream nothing changes.
TEST_F(QuellisdCli, UnderTheJournalEveryLineCarriesItsPriority) {
    const std::regex journal_line(R"(^<([2-7])>(quellis(\.[A-Za-z_.]+)? (DEBUG|INFO|WARNING|ERROR|CRITICAL) .*)$)");
    const std::map<std::string, std::string> priority = {
        {"DEBUG", "7"}, {"INFO", "6"}, {"WARNING", "4"}, {"ERROR", "3"}, {"CRITICAL", "2"}};
    Result r = quellisd({"-H", "127.0.0.1", "-P", closed_port(), "-n", "-v"}, {}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> seen;
    for (const auto &line : lines_of(r.err)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, journal_line)) << line;
        EXPECT_EQ(m[1], priority.at(m[4])) << line;
        const std::string plain = m[2];
        EXPECT_TRUE(std::regex_match(plain, PLAIN_LINE)) << line;
        seen.insert(m[4]);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"INFO", "ERROR"})) << r.err;
    EXPECT_NE(r.err.find("<3>quellis.ems ERROR EQUELLIS0006 Connection Refused. Is the hub deamon running?"),
              std::string::npos)
        << r.err;

    // A setting that ends the start is an error too, every line of it.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"-n"}, {"-n", "-H", "127.0.0.1:80"}}) {
        Result refused = quellisd(args, {}, true);
        EXPECT_EQ(refused.status, 2);
        const auto lines = lines_of(refused.err);
        ASSERT_FALSE(lines.empty());
        for (const auto &line : lines)
            EXPECT_EQ(line.rfind("<3>quellisd", 0), 0u) << line;
    }

    // The same run on a stream that is not the journal's: the lines as they are.
    Result plain = quellisd({"-H", "127.0.0.1", "-P", closed_port(), "-n", "-v"}, {{"JOURNAL_STREAM", "1:1"}});
    for (const auto &line : lines_of(plain.err))
        EXPECT_TRUE(std::regex_match(line, PLAIN_LINE)) << line;
}

TEST_F(QuellisdCli, ListLogFiltersPrintsOnlyQuellisNames) {
    Result r = quellisd({"-H", "127.0.0.1", "--list-log-filters", "-d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto lines = lines_of(r.out);
    ASSERT_GT(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "quellis");
    for (const auto &line : lines)
        EXPECT_EQ(line.rfind("quellis", 0), 0u) << line;
    for (const char *name : {"quellis.ems", "quellis.device_manager", "quellis.hub_plugin_interface",
                             "quellis.devices.base_device", "quellis.controllers.base_controller"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), name), lines.end()) << name;
    EXPECT_EQ(quellisd({"-H", "127.0.0.1", "--list-log-filters"}).out, r.out) << "the listing is stable";
}

TEST_F(QuellisdCli, TheLaterOfDebugAndVerboseSetsTheLevel) {
    auto levels = [](const Result &r) {
        std::set<std::string> seen;
        for (const auto &line : lines_of(r.err)) {
            EXPECT_TRUE(std::regex_match(line, PLAIN_LINE)) << line;
            std::smatch m;
            if (std::regex_match(line, m, PLAIN_LINE))
                seen.insert(m[2]);
        }
        return seen;
    };
    Result info = quellisd({"-H", "127.0.0.1", "-P", closed_port(), "-n", "-d", "-v"});
    EXPECT_EQ(info.status, 0) << "interrupted while it retries the hub connection";
    auto seen = levels(info);
    EXPECT_TRUE(seen.count("INFO")) << info.err;
    EXPECT_FALSE(seen.count("DEBUG")) << info.err;

    Result debug = quellisd({"-H", "127.0.0.1", "-P", closed_port(), "-n", "-v", "-d"});
    EXPECT_TRUE(levels(debug).count("DEBUG")) << debug.err;

    Result warning = quellisd({"-H", "127.0.0.1", "-P", closed_port(), "-n"});
    seen = levels(warning);
    EXPECT_FALSE(seen.count("INFO") || seen.count("DEBUG")) << warning.err;
    EXPECT_TRUE(seen.count("ERROR")) << "says plainly that it cannot reach the hub: " << warning.err;

    Result from_env = quellisd({"-H", "127.0.0.1", "-P", closed_port(), "-n"}, {{"QUELLIS_LOGLEVEL", "DEBUG"}});
    EXPECT_TRUE(levels(from_env).count("DEBUG")) << from_env.err;
}

TEST_F(QuellisdCli, LogFiltersLimitTheOutputToTheNamedLoggers) {
    Result r =
        quellisd({"-H", "127.0.0.1", "-P", closed_port(), "-n", "-d", "--log-filters", "quellis.device_manager"});
    EXPECT_EQ(r.err, "") << "nothing of the daemon logger passes a filter on quellis.device_manager";
    r = quellisd(
        {"-H", "127.0.0.1", "-P", closed_port(), "-n", "-d", "--log-filters", "quellis.device_manager", "quellis"});
    EXPECT_NE(r.err.find("quellis DEBUG"), std::string::npos) << r.err;
    // A filter that no logger matches would hide even the errors: said once, and nothing else.
    r = quellisd({"-H", "127.0.0.1", "-P", closed_port(), "-n", "--log-filters", "ems"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "quellis WARNING - No logger matches --log-filters ems; nothing will be logged. quellisd "
                     "--list-log-filters lists the names.\n");
}

TEST_F(QuellisdCli, UnusableSettingsEndAtOnceWithStatusTwo) {
    // Each ends by itself before the harness's interrupt after a second: no hub connection is retried, no
    // device or FIFO is read without end, nothing is printed on standard output.
    ASSERT_EQ(mkfifo((home / "fifo.conf").c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"-H", "127.0.0.1", "-n", "-P", "0"}, "not '0'"},
        {{"-H", "127.0.0.1", "-n", "-P", "-1"}, "not '-1'"},
        {{"-H", "127.0.0.1", "-n", "-P", "65536"}, "not '65536'"},
        {{"-H", "127.0.0.1", "-n", "-P", "0x10"}, "not '0x10'"},
        {{"-H", "", "-n"}, "the host must not be empty"},
        {{"-n", "-c", write("port.conf", "host = h\nport = 0x50\n")}, "line 2: --port: the port must be"},
        {{"-n", "-c", write("host.conf", "host =\nport = 80\n")}, "line 1: --host: the host must not be empty"},
        {{"-n", "-c", write("blank-host.conf", "host = \"  \"\n")}, "line 1: --host: the host must not be empty"},
        // No resolver can take these: they end the start instead of being retried for ever.
        {{"-H", "127.0.0.1:4444", "-n"}, "the host \"127.0.0.1:4444\" has a port in it (:4444)"},
        {{"-H", "ws://127.0.0.1/", "-n"}, "the host \"ws://127.0.0.1/\" has a scheme in it (ws://)"},
        {{"-H", "127.0.0.1 evil", "-n"}, "the host \"127.0.0.1 evil\" has a blank in it"},
        {{"-n", "-c", write("port-in-host.conf", "host = 127.0.0.1:4444\n")},
         "line 1: --host: the host \"127.0.0.1:4444\" has a port in it (:4444)"},
        {{"-c", write("version.conf", "host = h\nversion = yes\n")}, "unknown key 'version' (command line only)"},
        {{"-c", write("list.conf", "host = h\nlist-log-filters = true\n")},
         "unknown key 'list-log-filters' (command line only)"},
        {{"-H", "127.0.0.1", "-n", "-c", "/dev/zero"}, "'/dev/zero': not a regular file"},
        {{"-H", "127.0.0.1", "-n", "-c", (home / "fifo.conf").string()}, "fifo.conf': not a regular file"},
    };
    for (const auto &c : cases) {
        Result r = quellisd(c.args);
        EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args) << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(QuellisdCli, TheStateDirectoryIsMadePrivateAtStartAndAnUnsafeOneIsRefused) {
    // Missing: made at start with mode 0700, before the hub is reached, and nothing is said.
    const fs::path fresh = home / "fresh";
    Result r = quellisd({"-H", "127.0.0.1", "-P", closed_port(), "-n", "--state-dir", fresh.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::is_directory(fresh));
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(r.err.find("state directory"), std::string::npos) << r.err;

    // One that cannot be made: said once, and the daemon goes on.
    const fs::path unmakeable = home / "missing-parent" / "state";
    r = quellisd({"-H", "127.0.0.1", "-P", closed_port(), "-n", "--state-dir", unmakeable.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::size_t said = 0;
    for (const auto &line : lines_of(r.err))
        said += line.find("WARNING") != std::string::npos && line.find(unmakeable.string()) != std::string::npos;
    EXPECT_EQ(said, 1u) << r.err;

    // Writable by group or others: refused at once, as an unsafe configuration file would be.
    for (const auto mode : {fs::perms(0770), fs::perms(0707), fs::perms(0777), fs::perms(0720)}) {
        const fs::path open_dir = home / "open";
        fs::create_directory(open_dir);
        fs::permissions(open_dir, mode);
        r = quellisd({"-H", "127.0.0.1", "-P", closed_port(), "-n", "--state-dir", open_dir.string()});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(open_dir.string()), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("writable"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        fs::remove(open_dir);
    }
    // Owned by another user (only root can make one).
    if (geteuid() == 0) {
        const fs::path foreign = home / "foreign";
        fs::create_directory(foreign);
        fs::permissions(foreign, fs::perms(0700));
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        r = quellisd({"-H", "127.0.0.1", "-P", closed_port(), "-n", "--state-dir", foreign.string()});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(foreign.string()), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("another user"), std::string::npos) << r.err;
    }
}

// A state directory may hold files of other programs (a home directory is accepted): a start removes the temporary
// files its own writes left behind, and nothing else.
TEST_F(QuellisdCli, AStartRemovesOnlyTheTemporaryFilesOfItsOwnWrites) {
    const fs::path state = home / "own-state";
    fs::create_directory(state);
    fs::permissions(state, fs::perms::owner_all);
    const std::vector<std::string> own = {".pv_forecast_cached_0.json.Ab12Cd", ".last_quellis_opti_pv_data.json.x9Y8z7",
                                          ".last_quellis_sg_ready_schedule.csv.Qq11Ww"};
    const std::vector<std::string> others = {".bashrc.backup", ".vimrc.backup", ".profile.Ab12Cd",
                                             "pv_forecast_cached_0.json"};
    for (const auto &name : own)
        std::ofstream(state / name) << "cut";
    for (const auto &name : others)
        std::ofstream(state / name) << "kept";
    Result r = quellisd({"-H", "127.0.0.1", "-P", closed_port(), "-n", "--state-dir", state.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto &name : own)
        EXPECT_FALSE(fs::exists(state / name)) << name;
    for (const auto &name : others)
        EXPECT_TRUE(fs::exists(state / name)) << name << " was removed";
}

TEST_F(QuellisdCli, ConfigurationFilesAndCommandLinePrecedence) {
    // The debug record names the host in use.
    write(".quellis.conf", "host = from-home\nno-daemon = true\ndebug = true\n");
    std::string extra = write("extra.conf", "host = from-extra\n");
    EXPECT_NE(quellisd({}).err.find("Hub host from-home,"), std::string::npos);
    EXPECT_NE(quellisd({"-c", extra}).err.find("Hub host from-extra,"), std::string::npos);
    Result cli = quellisd({"-c", extra, "-H", "from-cli", "-P", "4444"});
    EXPECT_NE(cli.err.find("Hub host from-cli, port 4444"), std::string::npos) << cli.err;
    Result verbose = quellisd({"-v"}); // the command line's -v beats the file's debug
    EXPECT_EQ(verbose.err.find(" DEBUG "), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find(" INFO "), std::string::npos) << verbose.err;

    Result missing = quellisd({"-c", (home / "nope.conf").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot read configuration file"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.err.find("Hub host"), std::string::npos) << "nothing runs after the error";
}

TEST_F(QuellisdCli, APasswordNeverAppearsInAnyOutput) {
    const std::string secret = "S3cretHubPass";
    const std::string opti_secret = "S3cretOptiPass";
    write(".quellis.conf", "host = h\nopti-password = " + opti_secret + "\n", fs::perms(0644));
    std::string stray = write("stray.conf", secret + "\n");
    std::vector<std::vector<std::string>> runs = {
        {"-n", "-d", "-p", secret},
        {"-n", "-d", "-p", secret, "--opti-password", secret},
        {"-n", "-v", "-p", secret, "-P", "notaport"},
        {"-n", "-p", secret, "--unknown-option"},
        {"-p", secret, "--help"},
        {"-p", secret, "--version"},
        {"-p", secret, "--list-log-filters"},
        {"-n", "-d", "-c", stray},
    };
    bool warned = false;
    for (const auto &args : runs) {
        Result r = quellisd(args);
        EXPECT_EQ(r.all().find(secret), std::string::npos) << r.all();
        EXPECT_EQ(r.all().find(opti_secret), std::string::npos) << r.all();
        warned = warned || r.err.find("holds a password and can be read by group or others") != std::string::npos;
    }
    EXPECT_TRUE(warned) << "the world-readable file with a password is reported";

    fs::permissions(home / ".quellis.conf", fs::perms(0600));
    Result r = quellisd({"-n"});
    EXPECT_EQ(r.err.find("holds a password"), std::string::npos) << r.err;
}

// The pids of the quellisd processes running with this HOME (the detached daemon of a test).
std::vector<pid_t> daemons_with_home(const std::string &home) {
    std::vector<pid_t> out;
    const std::string marker = "HOME=" + home;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code ec;
        // "quellisd", or "quellisd (deleted)" when the binary was rebuilt meanwhile.
        if (fs::read_symlink(entry.path() / "exe", ec).filename().string().rfind("quellisd", 0) != 0)
            continue;
        std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
        std::string variable;
        while (std::getline(environ_file, variable, '\0'))
            if (variable == marker)
                out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

TEST_F(QuellisdCli, WithoutNoDaemonTheProcessDetachesAndItsLogsLeaveStandardError) {
    // The parent ends at once with status 0; the detached process logs to syslog, not to our pipes.
    Result r = quellisd({"-H", "127.0.0.1", "-P", closed_port(), "-d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Records written before the process detached are on standard error; none after.
    for (const auto &line : lines_of(r.err))
        EXPECT_EQ(line.find("Connecting to the hub server"), std::string::npos) << line;
    // The detached daemon keeps retrying its hub connection: stop it.
    auto daemons = daemons_with_home(home.string());
    EXPECT_EQ(daemons.size(), 1u) << "one detached daemon";
    for (pid_t pid : daemons)
        kill(pid, SIGKILL);
}

} // namespace quellisd_cli_test
} // namespace
