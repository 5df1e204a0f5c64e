/*
 * Exercises the quellisd command line from arguments to finished settings, then the logger set-up
 * and serve(), which take those settings. The CliTest fixture gives each test its own scratch
 * folder and an Environment naming two default configuration files in it, so a test shapes its
 * input by writing files, setting the environment level and passing arguments. Its parse() turns
 * the two ways parse_args can end, returned Args or a thrown ProcessExit, into one Outcome.
 * Precedence runs from defaults through environment and files to the command line.
 */
#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/interrupt.hpp"
#include "quellis/quellisd.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace quellis;
namespace fs = std::filesystem;

namespace {

// A scratch folder with the two default configuration files (absent until written).
class CliTest : public ::testing::Test {
protected:
    void SetUp() override { env.default_config_files = {(dir / "etc.conf").string(), (dir / "home.conf").string()}; }

    // The stream is a temporary, closed at the end of its statement, so the text is written out
    // before the mode changes. Writing a name again replaces the old text and sets the mode anew.
    std::string write(const std::string &name, const std::string &text, fs::perms mode = fs::perms(0600)) {
        auto path = dir / name;
        std::ofstream(path) << text;
        fs::permissions(path, mode);
        return path.string();
    }

    // Parses, or returns the exit status with what was written.
    struct Outcome {
        std::optional<Args> args;
        // Stays -1 when parse_args returns normally, which keeps a normal return apart from an
        // exit with status 0.
        int status = -1;
        std::string out, err;
    };
    // argv holds the arguments without the program name. Only ProcessExit becomes an outcome; an
    // exception of another type leaves parse() and fails the test.
    Outcome parse(const std::vector<std::string> &argv) {
        Outcome o;
        std::ostringstream out, err;
        try {
            o.args = parse_args(argv, env, out, err);
        } catch (const ProcessExit &e) {
            o.status = e.status;
        }
        o.out = out.str();
        o.err = err.str();
        return o;
    }

    // Must stay declared before dir: members are initialised in declaration order and dir takes
    // its value from scratch.path().
    quellis::testing::TempDir scratch{"quellis-cli"};
    fs::path dir = scratch.path();
    // Shared by the parse() calls of one test, so a level set for one call still holds for the
    // next.
    Environment env;
};

} // namespace

TEST_F(CliTest, OptionsOfTheTableWithTheirDefaults) {
    auto o = parse({"-H", "10.0.0.2"});
    ASSERT_TRUE(o.args);
    const Args &a = *o.args;
    EXPECT_EQ(a.host, "10.0.0.2");
    EXPECT_FALSE(a.config || a.port || a.user || a.password || a.opti_user || a.opti_password);
    EXPECT_FALSE(a.no_daemon || a.init_interpreter || a.print_version || a.list_log_filters || a.test_forecast);
    EXPECT_EQ(a.loglevel, "WARNING");
    EXPECT_TRUE(a.log_filters.empty());
    EXPECT_EQ(a.forecast_file, "test_forecast_file.csv");

    // --log-filters takes several words and stops at the next option, so the --list-log-filters
    // that follows is read as a flag and not as a third filter.
    o = parse({"--host",
               "h",
               "-P",
               "4444",
               "-u",
               "hubuser",
               "-p",
               "pw1",
               "--opti-user",
               "ou",
               "--opti-password",
               "pw2",
               "-n",
               "-i",
               "--test-forecast",
               "--forecast-file",
               "f.csv",
               "--log-filters",
               "quellis.ems",
               "quellis.schedule",
               "--list-log-filters"});
    ASSERT_TRUE(o.args);
    EXPECT_EQ(o.args->port, 4444);
    EXPECT_EQ(o.args->user, "hubuser");
    EXPECT_EQ(o.args->password, "pw1");
    EXPECT_EQ(o.args->opti_user, "ou");
    EXPECT_EQ(o.args->opti_password, "pw2");
    EXPECT_TRUE(o.args->no_daemon && o.args->init_interpreter && o.args->test_forecast && o.args->list_log_filters);
    EXPECT_EQ(o.args->forecast_file, "f.csv");
    EXPECT_EQ(o.args->log_filters, (std::vector<std::string>{"quellis.ems", "quellis.schedule"}));
}

// Both flags set the same level, so with "--verbose", "--debug", "-v" the last one decides and the
// result is INFO. The environment level counts where neither flag is given.
TEST_F(CliTest, DebugAndVerboseShareOneDestinationTheLaterWins) {
    struct Case {
        std::vector<std::string> flags;
        std::optional<std::string> env_level;
        const char *expected;
    } cases[] = {
        {{}, std::nullopt, "WARNING"},
        {{"-d", "-v"}, std::nullopt, "INFO"},
        {{"-v", "-d"}, std::nullopt, "DEBUG"},
        {{"--verbose", "--debug", "-v"}, std::nullopt, "INFO"},
        {{}, "ERROR", "ERROR"},
        {{}, "info", "info"}, // prepare_logger reads it case-insensitively
        {{"-d"}, "ERROR", "DEBUG"},
    };
    for (const auto &c : cases) {
        // Assigned in each round, nullopt included, so that a level from one case does not carry
        // over to the next.
        env.quellis_loglevel = c.env_level;
        std::vector<std::string> argv = {"-H", "h"};
        argv.insert(argv.end(), c.flags.begin(), c.flags.end());
        auto o = parse(argv);
        ASSERT_TRUE(o.args);
        EXPECT_EQ(o.args->loglevel, c.expected) << ::testing::PrintToString(c.flags);
    }
}

TEST_F(CliTest, RejectedCommandLinesEndWithUsageAndStatusTwo) {
    // The rows cover a missing host (with no arguments, with -d, and with --list-log-filters,
    // which does not lift the need for one), a port that is no number, an unknown option and
    // --log-filters without a value.
    for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{{},
                                                                               {"--list-log-filters"},
                                                                               {"-H", "h", "-P", "notaport"},
                                                                               {"-H", "h", "--bogus"},
                                                                               {"-H", "h", "--log-filters"},
                                                                               {"-d"}}) {
        auto o = parse(argv);
        EXPECT_EQ(o.status, 2) << ::testing::PrintToString(argv);
        EXPECT_NE(o.err.find("Usage: quellisd"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("-H,--host"), std::string::npos);
    }
    auto missing = parse({"-n"});
    EXPECT_NE(missing.err.find("--host is required"), std::string::npos) << missing.err;
}

TEST_F(CliTest, HelpListsTheOptionsWithTheirTextsAndExitsZero) {
    auto o = parse({"--help"});
    EXPECT_EQ(o.status, 0);
    for (const char *text : {"config file path", "Hub host address", "Hub websocket port", "Hub user", "Hub password",
                             "Optimizer user", "Optimizer password", "Start as a non-daemon process.",
                             "Show debug logs.", "Show info logs.", "Print version", "--list-log-filters",
                             "--log-filters", "Use fake PV forecast from file", "Path to fake forecast file"})
        EXPECT_NE(o.out.find(text), std::string::npos) << text;
    EXPECT_LT(o.out.find("--config"), o.out.find("--host"));
    EXPECT_LT(o.out.find("--test-forecast"), o.out.find("--forecast-file"));
}

TEST_F(CliTest, VersionNeedsNoHost) {
    // Unlike --list-log-filters, --version is accepted without a host. Parsing only sets the flag;
    // the text comes from print_version, called separately.
    auto o = parse({"--version"});
    ASSERT_TRUE(o.args);
    EXPECT_TRUE(o.args->print_version);
    std::ostringstream out;
    print_version(out);
    EXPECT_EQ(out.str(), version() + "\n");
    EXPECT_FALSE(version().empty());
}

TEST_F(CliTest, LaterFilesWinOverEarlierOnesAndTheCommandLineOverAll) {
    // The files are merged key by key: home.conf replaces host and port but names no user, so
    // etc-user remains.
    write("etc.conf", "host = etc-host\nport = 1\nuser = etc-user\n");
    write("home.conf", "# the user's own\nhost = home-host\nport = 2\n");
    std::string extra = write("extra.conf", "[quellis]\nhost = c-host\n");

    auto o = parse({});
    ASSERT_TRUE(o.args) << o.err;
    EXPECT_EQ(o.args->host, "home-host");
    EXPECT_EQ(o.args->port, 2);
    EXPECT_EQ(o.args->user, "etc-user");

    o = parse({"-c", extra});
    ASSERT_TRUE(o.args) << o.err;
    EXPECT_EQ(o.args->host, "c-host");
    EXPECT_EQ(o.args->port, 2);
    EXPECT_EQ(o.args->config, extra);

    o = parse({"-c", extra, "-H", "cli-host", "-P", "3"});
    ASSERT_TRUE(o.args) << o.err;
    EXPECT_EQ(o.args->host, "cli-host");
    EXPECT_EQ(o.args->port, 3);
}

TEST_F(CliTest, FilesSetFlagsListsAndTheLogLevel) {
    // Flags accept yes as well as true, and a list is split at commas with the blanks around its
    // items dropped.
    write("home.conf", "host = h\nno-daemon = true\ntest-forecast = yes\nlog-filters = quellis.ems, quellis.schedule\n"
                       "verbose = true\n");
    auto o = parse({});
    ASSERT_TRUE(o.args) << o.err;
    EXPECT_TRUE(o.args->no_daemon);
    EXPECT_TRUE(o.args->test_forecast);
    EXPECT_EQ(o.args->log_filters, (std::vector<std::string>{"quellis.ems", "quellis.schedule"}));
    EXPECT_EQ(o.args->loglevel, "INFO");

    env.quellis_loglevel = "ERROR"; // a file wins over the environment
    // A list from the command line replaces the one from the file; nothing is appended.
    o = parse({"--log-filters", "quellis"});
    EXPECT_EQ(o.args->loglevel, "INFO");
    EXPECT_EQ(o.args->log_filters, std::vector<std::string>{"quellis"});

    o = parse({"-d"}); // the command line wins over the file for the shared destination
    EXPECT_EQ(o.args->loglevel, "DEBUG");

    // verbose = false after debug = true leaves DEBUG in place: a flag that is off does not touch
    // the shared level.
    write("home.conf", "host = h\nno-daemon = false\ndebug = true\nverbose = false\n");
    o = parse({});
    EXPECT_FALSE(o.args->no_daemon);
    EXPECT_EQ(o.args->loglevel, "DEBUG");
}

TEST_F(CliTest, ValuesKeepHashesSemicolonsAndBlanks) {
    // A # inside a value does not start a comment, though one at the start of a line does. Double
    // quotes are stripped and keep the blanks inside them.
    write("home.conf", "host = h\npassword = a#b;c,d e=f\nopti-password = \" padded \"\n");
    auto o = parse({});
    ASSERT_TRUE(o.args) << o.err;
    EXPECT_EQ(o.args->password, "a#b;c,d e=f");
    EXPECT_EQ(o.args->opti_password, " padded ");
}

TEST_F(CliTest, BadConfigurationFilesAreClearErrorsWithStatusTwo) {
    struct Case {
        std::string file_text; // empty: -c names a missing file
        std::string expected;
    } cases[] = {
        {"", "cannot read configuration file"},
        {"host = h\nhots = typo\n", "line 2: unknown key 'hots'"},
        {"host = h\nconfig = other.conf\n", "unknown key 'config'"},
        {"host = h\nport = twelve\n", "line 2: Could not convert"},
        {"host = h\nno-daemon = maybe\n", "'no-daemon' takes true or false"},
    };
    for (const auto &c : cases) {
        std::string path = c.file_text.empty() ? (dir / "missing.conf").string() : write("bad.conf", c.file_text);
        // The host on the command line is valid, so the file alone can cause the exit, and the
        // error must name that file.
        auto o = parse({"-c", path, "-H", "cli"});
        EXPECT_EQ(o.status, 2) << c.expected;
        EXPECT_NE(o.err.find(path), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(c.expected), std::string::npos) << o.err;
    }
    // A folder where a file should be.
    fs::create_directories(dir / "folder.conf");
    // On Linux a folder can be opened like a file and fails only when read, so a read failure must
    // be reported too.
    auto o = parse({"-c", (dir / "folder.conf").string(), "-H", "h"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("Is a directory"), std::string::npos) << o.err;
}

TEST_F(CliTest, ErrorsNeverShowAPassword) {
    // A stray secret on a line of its own, and a password beside a broken port.
    write("home.conf", "host = h\npassword = Hunter2Secret\n");
    std::string stray = write("stray.conf", "Hunter2Secret\n");
    auto o = parse({"-c", stray});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err.find("Hunter2Secret"), std::string::npos) << o.err;

    std::string broken = write("broken.conf", "opti-password = Hunter2Secret\nport = x\n");
    o = parse({"-c", broken, "-p", "Hunter2Secret"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ((o.out + o.err).find("Hunter2Secret"), std::string::npos) << o.err;

    o = parse({"-p", "Hunter2Secret", "--opti-password", "Hunter2Secret", "-P", "x"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ((o.out + o.err).find("Hunter2Secret"), std::string::npos) << o.err;
}

TEST_F(CliTest, WarnsWhenAFileWithAPasswordIsReadableByOthers) {
    write("etc.conf", "host = h\nopti-password = x\n", fs::perms(0644));
    write("home.conf", "password = y\n", fs::perms(0600));
    std::string extra = write("extra.conf", "user = u\n", fs::perms(0644)); // no password: no warning
    auto o = parse({"-c", extra});
    ASSERT_TRUE(o.args) << o.err;
    ASSERT_EQ(o.args->startup_warnings.size(), 1u);
    EXPECT_NE(o.args->startup_warnings[0].find((dir / "etc.conf").string()), std::string::npos);
    EXPECT_EQ(o.args->startup_warnings[0].find("x\n"), std::string::npos);

    // Read access for the group alone is enough: with 0640, home.conf is warned about in addition
    // to etc.conf.
    write("home.conf", "password = y\n", fs::perms(0640));
    o = parse({"-c", extra});
    EXPECT_EQ(o.args->startup_warnings.size(), 2u);
}

TEST_F(CliTest, ListLogFiltersPrintsOnlyQuellisNamesAndEndsWithStatusZero) {
    // Has "quellis" in its name but not at the start, so a listing that matched anywhere in the
    // name would show it.
    get_logger("outside.quellis");
    Args args;
    args.list_log_filters = true;
    std::ostringstream out;
    int status = -1;
    try {
        // The listing ends in a ProcessExit, so the status is taken in the catch; -1 would mean
        // that the call returned.
        prepare_logger(args, stderr, out);
    } catch (const ProcessExit &e) {
        status = e.status;
    }
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(get_logger("quellis").handlers().empty()) << "no handler before the listing";
    std::string text = out.str();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.rfind("quellis\nquellis.schedule\n", 0), 0u) << text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("quellis", 0), 0u) << line;
    EXPECT_NE(text.find("quellis.ems\n"), std::string::npos);
}

TEST(Serve, KeyboardInterruptFromTheRunnerIsLoggedAndEndsWithStatusZero) {
    quellis::testing::LogCapture capture;
    Args args;
    args.no_daemon = true;
    // The runner raises the interrupt itself and meets it at check_interrupt, whose exception
    // serve() turns into a log line and status 0. FAIL() returns from the enclosing function,
    // which works because the lambda returns void.
    int status = serve(args, [](const Args &) {
        request_interrupt();
        check_interrupt(); // the runner's safe point
        FAIL() << "check_interrupt did not throw";
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(capture.contains("Interrupted by user. Exiting gracefully..."));
    EXPECT_FALSE(interrupt_requested());
    EXPECT_NO_THROW(check_interrupt()); // consumed
}

// Unlike the interrupt, these are not turned into a status: even a ProcessExit carrying 1 reaches
// the caller as an exception and not as a return value.
TEST(Serve, OtherErrorsPassOutOfServe) {
    Args args;
    args.no_daemon = true;
    EXPECT_THROW(serve(args, [](const Args &) { throw ThingNotFoundError("gone"); }), ThingNotFoundError);
    EXPECT_THROW(serve(args, [](const Args &) { throw ProcessExit{1}; }), ProcessExit);
}
