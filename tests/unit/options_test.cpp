/*
 * Exercises how a command line, configuration files and an environment are merged into one set of
 * arguments, or refused with an exit status and a printed reason. The tests go through a helper
 * that calls the parser and records either the arguments or the status, along with both output
 * streams. Files are written to a scratch folder, and two of the names there are the default
 * files, so writing them changes later parses in the same test until they are overwritten or
 * removed. The environment object is likewise shared by the calls of one test. The later tests
 * cover the checks on ports, hosts, URLs and paths, secrecy of passwords, and warnings about file
 * permissions and owners.
 */
#include "quellis/options.hpp"

#include "quellis/errors.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {
namespace options_test {

using namespace quellis;
namespace fs = std::filesystem;

namespace {

// A private scratch folder with the two default configuration files (absent until written).
class CliTest : public ::testing::Test {
protected:
    // The order matters, because the file listed later overrides the earlier one. A file written
    // as etc.conf or home.conf is therefore picked up without being named, while one with another
    // name is read only when it is passed with -c.
    void SetUp() override { env.default_config_files = {(dir / "etc.conf").string(), (dir / "home.conf").string()}; }

    // Returns the full path so that the result can go straight after -c. Writing an existing name
    // replaces its text and its mode, which lets loops reuse one file. The default mode gives
    // access to the owner alone, so tests that are not about permissions do not trigger the
    // warnings about them.
    std::string write(const std::string &name, const std::string &text, fs::perms mode = fs::perms(0600)) {
        auto path = dir / name;
        // The stream is a temporary that is closed at the end of this statement, so the text is on
        // disk before the mode changes and before a parse reads it.
        std::ofstream(path) << text;
        // Setting the mode explicitly makes the bits exactly those asked for. Relying on creation
        // alone would let the umask of whoever runs the tests remove some, and cases such as 0666
        // would then prove nothing.
        fs::permissions(path, mode);
        return path.string();
    }

    // Parses, or returns the exit status with what was written.
    struct Outcome {
        // Set only when the parser returned normally. Tests assert it before they dereference it,
        // since reading through an empty optional is undefined.
        std::optional<Args> args;
        // Stays -1 when no exit was requested, which keeps a normal return apart from the help
        // text's exit with 0.
        int status = -1;
        std::string out, err;
    };
    Outcome parse(const std::vector<std::string> &argv) {
        Outcome o;
        std::ostringstream out, err;
        // Only a requested exit is turned into an outcome. Another kind of exception passes
        // through and fails the test, so an unexpected error cannot be taken for a refusal.
        try {
            o.args = parse_args(argv, env, out, err);
        } catch (const ProcessExit &e) {
            o.status = e.status;
        }
        // Copied after the catch, so text written before the exit was thrown is kept as well.
        o.out = out.str();
        o.err = err.str();
        return o;
    }

    // Must stay above dir, whose initialiser calls it: members are initialised in the order of
    // declaration. GoogleTest builds a new fixture for each test, so neither files nor environment
    // changes carry over from one test to the next.
    quellis::testing::TempDir scratch{"quellis-cli"};
    fs::path dir = scratch.path();
    Environment env;
};

} // namespace

TEST_F(CliTest, OptionsOfTheTableWithTheirDefaults) {
    auto o = parse({"-H", "10.0.0.2"});
    ASSERT_TRUE(o.args);
    const Args &a = *o.args;
    EXPECT_EQ(a.host, "10.0.0.2");
    // The combined condition is false only if each of these is unset, so an option that was not
    // given stays distinguishable from one given a value. A missing port, for example, is empty
    // here and not some default number.
    EXPECT_FALSE(a.config || a.port || a.user || a.password || a.opti_user || a.opti_password);
    EXPECT_FALSE(a.no_daemon || a.init_interpreter || a.print_version || a.list_log_filters || a.test_forecast);
    EXPECT_EQ(a.loglevel, "WARNING");
    EXPECT_TRUE(a.log_filters.empty());
    EXPECT_EQ(a.forecast_file, "test_forecast_file.csv");

    // The filter option takes several values and ends at the next option. The two names become the
    // list, and --list-log-filters after them is read as a flag, not as a third name.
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
        // Assigned on each round, also when the case has no level, because env outlives the round
        // and the ERROR of one case would otherwise reach the next.
        env.quellis_loglevel = c.env_level;
        std::vector<std::string> argv = {"-H", "h"};
        argv.insert(argv.end(), c.flags.begin(), c.flags.end());
        auto o = parse(argv);
        ASSERT_TRUE(o.args);
        // The level from the environment counts only when no flag was given, and it is passed on
        // as written: info stays in lower case. With flags, the last one decides, so --verbose
        // --debug -v ends at INFO.
        EXPECT_EQ(o.args->loglevel, c.expected) << ::testing::PrintToString(c.flags);
    }
}

// A rejected command line ends with status 2 and its reason, followed only by where the options are explained: the
// last lines a service manager shows of a daemon that did not start are the reason, never the option help.
TEST_F(CliTest, RejectedCommandLinesEndWithTheReasonAndStatusTwo) {
    const std::string pointer = "quellisd --help lists every option.";
    // Five of these fail because no host is given and no default file exists to supply one;
    // listing filters or asking for the version does not excuse that. The other three do name a
    // host and fail on a port that is no number, an unknown option and an option without its
    // value.
    for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{{},
                                                                               {"--list-log-filters"},
                                                                               {"--version"},
                                                                               {"--version", "-d"},
                                                                               {"-H", "h", "-P", "notaport"},
                                                                               {"-H", "h", "--bogus"},
                                                                               {"-H", "h", "--log-filters"},
                                                                               {"-d"}}) {
        SCOPED_TRACE(::testing::PrintToString(argv));
        auto o = parse(argv);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err.find("Usage:"), std::string::npos) << o.err;
        // Two lines: the reason, then the pointer.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for the prefix.
        EXPECT_EQ(o.err.rfind("quellisd: ", 0), 0u) << o.err;
        // The leading line break in the expected ending makes sure that the pointer stands on a
        // line of its own and is not joined to the reason.
        EXPECT_TRUE(o.err.ends_with("\n" + pointer + "\n")) << o.err;
    }
    EXPECT_NE(parse({"-H", "h", "--bogus"}).err.find("--bogus"), std::string::npos);

    // Without a host, the reason says where the host goes, and which files were read without one.
    const std::string example = write("quellis.conf.example", "# host = 192.0.2.10\n# port = 4444\n");
    struct Case {
        std::vector<std::string> argv;
        std::string where;
    };
    // In the first case no file exists, so the advice names the first default path. In the second
    // the example file is read, but its lines are all comments and give no host, so the advice
    // lists it as read. That tells the user that the file was found and that the setting in it is
    // missing.
    const Case cases[] = {
        {{"-n"}, env.default_config_files.front() + " (or a file given with -c)"},
        {{"-n", "-c", example}, "a configuration file (read: " + example + ")"},
    };
    for (const auto &c : cases) {
        auto o = parse(c.argv);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, "quellisd: no hub host given: set `host = <address of the hub>` in " + c.where +
                             ", or give -H/--host.\n" + pointer + "\n");
    }
}

TEST_F(CliTest, HelpListsTheOptionsWithTheirTextsAndExitsZero) {
    // No host is needed here, unlike for the version. The text goes to standard output, while
    // refusals go to the error stream.
    auto o = parse({"--help"});
    EXPECT_EQ(o.status, 0);
    for (const char *text :
         {"config file path", "Hub host address", "Hub websocket port", "Hub user", "Hub password", "Optimizer user",
          "Optimizer password", "Start as a non-daemon process.", "control waits while the shell is open",
          "Show debug logs.", "Show info logs.", "Print version", "--list-log-filters", "--log-filters",
          "Use fake PV forecast from file", "Path to fake forecast file"})
        EXPECT_NE(o.out.find(text), std::string::npos) << text;
    // Compares where the names first appear, which pins the order in which the options are listed.
    EXPECT_LT(o.out.find("--config"), o.out.find("--host"));
    EXPECT_LT(o.out.find("--test-forecast"), o.out.find("--forecast-file"));
}

TEST_F(CliTest, VersionNeedsAHostLikeEveryCommandLine) {
    EXPECT_EQ(parse({"--version"}).status, 2);
    auto o = parse({"--version", "-H", "h"});
    ASSERT_TRUE(o.args);
    EXPECT_TRUE(o.args->print_version);
    // The same command line that was refused at the top of this test now passes, because the
    // default file supplies the host. The version request comes back as a flag in the arguments
    // and does not end the parse with an exit.
    write("home.conf", "host = from-file\n");
    o = parse({"--version"});
    ASSERT_TRUE(o.args) << o.err;
    EXPECT_TRUE(o.args->print_version);
}

TEST_F(CliTest, LaterFilesWinOverEarlierOnesAndTheCommandLineOverAll) {
    write("etc.conf", "host = etc-host\nport = 1\nuser = etc-user\n");
    write("home.conf", "# the user's own\nhost = home-host\nport = 2\n");
    std::string extra = write("extra.conf", "[quellis]\nhost = c-host\n");

    // Files are merged key by key. Host and port come from home.conf, the later file, while the
    // user survives from etc.conf because home.conf does not set it.
    auto o = parse({});
    ASSERT_TRUE(o.args) << o.err;
    EXPECT_EQ(o.args->host, "home-host");
    EXPECT_EQ(o.args->port, 2);
    EXPECT_EQ(o.args->user, "etc-user");

    // A file given with -c is read in addition to the defaults and ranks above them. Its host
    // wins, but the port is still the 2 from home.conf, as extra.conf has none.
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
    write("home.conf", "host = h\nno-daemon = true\ntest-forecast = yes\nlog-filters = quellis.ems, quellis.schedule\n"
                       "verbose = true\n");
    auto o = parse({});
    ASSERT_TRUE(o.args) << o.err;
    EXPECT_TRUE(o.args->no_daemon);
    EXPECT_TRUE(o.args->test_forecast);
    EXPECT_EQ(o.args->log_filters, (std::vector<std::string>{"quellis.ems", "quellis.schedule"}));
    EXPECT_EQ(o.args->loglevel, "INFO");

    env.quellis_loglevel = "ERROR"; // a file wins over the environment
    // A list on the command line replaces the one from the file and is not appended to it: the two
    // names in home.conf give way to the single one here.
    o = parse({"--log-filters", "quellis"});
    EXPECT_EQ(o.args->loglevel, "INFO");
    EXPECT_EQ(o.args->log_filters, std::vector<std::string>{"quellis"});

    o = parse({"-d"}); // the command line wins over the file for the shared destination
    EXPECT_EQ(o.args->loglevel, "DEBUG");

    // A flag set to false has no effect on the shared level. If verbose = false counted as the
    // later setting, it would undo the debug line before it. The environment still says ERROR at
    // this point, so the result also shows the file winning over it.
    write("home.conf", "host = h\nno-daemon = false\ndebug = true\nverbose = false\n");
    o = parse({});
    EXPECT_FALSE(o.args->no_daemon);
    EXPECT_EQ(o.args->loglevel, "DEBUG");
}

TEST_F(CliTest, ValuesKeepHashesSemicolonsAndBlanks) {
    // A hash or semicolon inside a value does not start a comment, since a password may contain
    // either. Double quotes around a value are removed and protect the blanks at its ends, which
    // would otherwise be trimmed.
    write("home.conf", "host = h\npassword = a#b;c,d e=f\nopti-password = \" padded \"\n");
    auto o = parse({});
    ASSERT_TRUE(o.args) << o.err;
    EXPECT_EQ(o.args->password, "a#b;c,d e=f");
    EXPECT_EQ(o.args->opti_password, " padded ");
}

TEST_F(CliTest, BadConfigurationFilesAreClearErrorsWithStatusTwo) {
    // The oversized case has 1048576 hash signs followed by ten more characters, 1048586 bytes in
    // total. Its content would be valid, so the size alone causes the refusal.
    struct Case {
        std::string file_text; // empty: -c names a missing file
        std::string expected;
    } cases[] = {
        {"", "cannot read configuration file"},
        {"host = h\nhots = typo\n", "line 2: unknown key 'hots'"},
        {"host = h\nconfig = other.conf\n", "unknown key 'config'"},
        {"host = h\nport = twelve\n",
         "line 2: --port: the port must be a decimal number from 1 to 65535, not 'twelve'"},
        {"host = h\nno-daemon = maybe\n", "'no-daemon' takes true or false"},
        // A file that prints and exits 0 would keep the daemon from ever running under a service manager.
        {"host = h\nversion = yes\n", "line 2: unknown key 'version' (command line only)"},
        {"host = h\nlist-log-filters = true\n", "line 2: unknown key 'list-log-filters' (command line only)"},
        {"host = h\nhelp = true\n", "line 2: unknown key 'help' (command line only)"},
        {std::string(1 << 20, '#') + "\nhost = h\n", "larger than 1048576 bytes"},
        {"host = h\n\xEF\xBB\xBFport = 1\n", "line 2: unknown key"}, // a byte-order mark only counts at the start
    };
    for (const auto &c : cases) {
        std::string path = c.file_text.empty() ? (dir / "missing.conf").string() : write("bad.conf", c.file_text);
        // The host on the command line rules out a missing host as the cause of status 2, so the
        // failure must come from the file.
        auto o = parse({"-c", path, "-H", "cli"});
        EXPECT_EQ(o.status, 2) << c.expected;
        EXPECT_NE(o.err.find(path), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(c.expected), std::string::npos) << o.err;
    }
    // A folder where a file should be.
    fs::create_directories(dir / "folder.conf");
    // A directory can exist and still not be readable as a file, so the system's own error text
    // has to reach the user here.
    auto o = parse({"-c", (dir / "folder.conf").string(), "-H", "h"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("Is a directory"), std::string::npos) << o.err;
}

TEST_F(CliTest, AFileUpToTheSizeLimitAndAByteOrderMarkAreFine) {
    // The last case is exactly at the limit: the host line, its line break and one hash make 17
    // bytes, then come 1048576 - 18 hashes and a final line break, which adds up to 1048576. The
    // other cases need the byte-order mark dropped before the first line is read as a key, a
    // comment or a section, and the carriage returns kept out of the host.
    struct Case {
        std::string text;
        const char *host;
    } cases[] = {
        {"\xEF\xBB\xBFhost = bom-host\n", "bom-host"},
        {"\xEF\xBB\xBF# a comment first\nhost = bom-comment\n", "bom-comment"},
        {"\xEF\xBB\xBF[quellis]\r\nhost = bom-crlf\r\n", "bom-crlf"},
        {"host = at-limit\n#" + std::string((1 << 20) - 18, '#') + "\n", "at-limit"},
    };
    for (const auto &c : cases) {
        std::string path = write("ok.conf", c.text);
        // Guards the cases themselves: if one grew past the limit, the test stops here and does
        // not report a misleading parse failure.
        ASSERT_LE(fs::file_size(path), 1u << 20);
        auto o = parse({"-c", path});
        ASSERT_TRUE(o.args) << o.err;
        EXPECT_EQ(o.args->host, c.host);
    }
}

TEST_F(CliTest, PortsOutsideOneTo65535AndAnEmptyHostAreRejected) {
    // Signs, hexadecimal prefixes, exponents and fractions are refused even where a lenient number
    // parser would accept them or stop halfway. The last value has 20 digits and exceeds 64 bits,
    // so it must be refused and not wrap round to some other port.
    for (std::string port : {"0", "-1", "65536", "0x10", "0X10", "+80", "1e3", "80.0", "", "99999999999999999999"}) {
        auto o = parse({"-H", "h", "-P", port});
        EXPECT_EQ(o.status, 2) << "'" << port << "'";
        EXPECT_NE(o.err.find("the port must be a decimal number from 1 to 65535, not '" + port + "'"),
                  std::string::npos)
            << o.err;
        std::string path = write("port.conf", "host = h\nport = " + port + "\n");
        o = parse({"-c", path});
        EXPECT_EQ(o.status, 2) << "'" << port << "' in a file";
        // A value from a file gets the same message as one from the command line, with the file
        // and line put in front.
        EXPECT_NE(o.err.find(path + ", line 2: --port: the port must be"), std::string::npos) << o.err;
    }
    // The two ends of the range are valid, and a leading zero does not mean octal: 010 is port 10,
    // not 8.
    struct Good {
        const char *text;
        int port;
    } good[] = {{"1", 1}, {"65535", 65535}, {"010", 10}, {"4444", 4444}};
    for (const auto &g : good) {
        auto o = parse({"-H", "h", "-P", g.text});
        ASSERT_TRUE(o.args) << o.err;
        EXPECT_EQ(o.args->port, g.port);
        write("home.conf", std::string("host = h\nport = ") + g.text + "\n");
        o = parse({});
        ASSERT_TRUE(o.args) << o.err;
        EXPECT_EQ(o.args->port, g.port);
    }
    // Left in place, this file would be read by the calls below too and add a valid host to cases
    // that are about an empty one.
    fs::remove(dir / "home.conf");

    for (std::string host : {"", " ", "\t"}) {
        auto o = parse({"-H", host});
        EXPECT_EQ(o.status, 2) << "'" << host << "'";
        EXPECT_NE(o.err.find("the host must not be empty"), std::string::npos) << o.err;
        // The quotes keep the blank or tab in the value. Without them it would be trimmed, and all
        // three rounds would test the same empty host.
        o = parse({"-c", write("host.conf", "host = \"" + host + "\"\n")});
        EXPECT_EQ(o.status, 2) << "'" << host << "' in a file";
        EXPECT_NE(o.err.find("line 1: --host: the host must not be empty"), std::string::npos) << o.err;
    }
}

// The hub's address is a host name or an IP address and nothing more: one that no resolver can take (a port, a scheme
// or a path in it, blanks, quotes, brackets) is refused at start, wherever it comes from, instead of being retried for
// ever. The message quotes the value and says what is wrong with it.
TEST_F(CliTest, AHostThatIsNoHostNameOrAddressIsRejectedWithWhatIsWrong) {
    const std::string label63(63, 'a');
    // Four labels of 63 characters and three dots make 255. Each label is at its own limit, so
    // only the total length of 253 is exceeded.
    const std::string long_name = label63 + "." + label63 + "." + label63 + "." + label63; // 255 characters
    const std::string long_label = std::string(64, 'a') + ".local";
    const struct Case {
        std::string host;
        // These are raw strings, so a backslash in them is literal: the error shows a tab, a
        // control character or a double quote in escaped form. The letter beyond ASCII is shown as
        // it was given.
        std::string message; // what follows "the host "
    } bad[] = {
        {"127.0.0.1:4444", R"("127.0.0.1:4444" has a port in it (:4444); the port is an option of its own)"},
        {"hub_1.local:4444", R"("hub_1.local:4444" has a port in it (:4444); the port is an option of its own)"},
        {"[::1]:4444", R"("[::1]:4444" has a port in it (:4444); the port is an option of its own)"},
        {"ws://127.0.0.1/", R"("ws://127.0.0.1/" has a scheme in it (ws://); give the name or address alone)"},
        {"127.0.0.1/", R"("127.0.0.1/" has a path in it (/); give the name or address alone)"},
        {"hub.local/ws", R"("hub.local/ws" has a path in it (/ws); give the name or address alone)"},
        {"[::1]", R"("[::1]" is an IPv6 address in brackets; give it without them (::1))"},
        {" 127.0.0.1", R"(" 127.0.0.1" begins with a blank)"},
        {" 10.0.0.2", R"(" 10.0.0.2" begins with a blank)"},
        {"hub.local\t", R"("hub.local\t" ends with a blank)"},
        {"127.0.0.1 evil", R"("127.0.0.1 evil" has a blank in it)"},
        {"fe80::1%eth 0", R"("fe80::1%eth 0" has a blank in it)"},
        {"hub\x01.local", R"("hub\x01.local" has a control character in it)"},
        {"\"hub\"", R"("\"hub\"" is in quotes; give it without them)"},
        {"'hub'", R"("'hub'" is in quotes; give it without them)"},
        {"hu\"b", R"("hu\"b" has a quote in it)"},
        {"hub;reboot",
         R"("hub;reboot" has ';' in it; a host name has letters, digits, hyphens and underscores in labels between dots)"},
        {"hub:local", R"("hub:local" has ':' in it; a host name has letters, digits, hyphens and underscores in labels)"
                      R"( between dots)"},
        {"-hub.local", R"("-hub.local" begins with a hyphen)"},
        {".hub", R"(".hub" begins with a dot)"},
        {".", R"("." begins with a dot)"},
        {"hub..local", R"("hub..local" has two dots in a row)"},
        {"hub.local..", R"("hub.local.." has two dots in a row)"},
        {long_label, "\"" + long_label + "\" has a label longer than 63 characters"},
        {long_name, "\"" + long_name + "\" is longer than 253 characters"},
        {"999.1.1.1", R"("999.1.1.1" is no IPv4 address: four numbers from 0 to 255 between dots)"},
        {"1.2.3", R"("1.2.3" is no IPv4 address: four numbers from 0 to 255 between dots)"},
        {"10.0.0.256", R"("10.0.0.256" is no IPv4 address: four numbers from 0 to 255 between dots)"},
        {"::1:", R"("::1:" is no IPv6 address)"},
        {"fe80::1%", R"("fe80::1%" is no IPv6 address)"},
        {"h\xC3\xBC"
         "b.local",
         "\"h\xC3\xBC"
         "b.local\" has a character beyond ASCII in it; an internationalised name is given in its xn-- form"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.host);
        auto o = parse({"-H", c.host});
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find("--host: the host " + c.message + "\n"), std::string::npos) << o.err;
        // The outer quotes carry blanks at the ends into the value. For a host that has quotes
        // itself, just the outer pair is removed, so the inner ones still reach the check.
        const std::string path = write("host.conf", "host = \"" + c.host + "\"\n");
        o = parse({"-c", path});
        EXPECT_EQ(o.status, 2);
        // Compared as a whole: an error in a file is a single line, without the pointer to --help
        // that follows a bad command line.
        EXPECT_EQ(o.err, "quellisd: " + path + ", line 1: --host: the host " + c.message + "\n");
    }
    // A name that may not resolve now is a name all the same: it is tried as the daemon runs. The system's resolver
    // takes underscores (container names, entries of the hosts file) and hyphens at the end of a label.
    const std::vector<std::string> good = {"h",
                                           "hub",
                                           "hub.local",
                                           "HUB-1.Example.org",
                                           "hub.local.",
                                           "1hub.example",
                                           "xn--hb-0ka.example",
                                           "hub_1.local",
                                           "hub_1",
                                           "_hub.local",
                                           "hub_",
                                           "hub-.local",
                                           "127.0.0.1",
                                           "10.0.0.2",
                                           "::1",
                                           "fe80::1",
                                           "fe80::1%eth0",
                                           "2001:db8::10",
                                           "::ffff:10.0.0.2",
                                           label63 + ".local"};
    for (const auto &host : good) {
        SCOPED_TRACE(host);
        auto o = parse({"-H", host});
        ASSERT_TRUE(o.args) << o.err;
        // The host comes back exactly as given, with its capitals, a dot at the end or an IPv6
        // zone such as %eth0 left in place.
        EXPECT_EQ(o.args->host, host);
        o = parse({"-c", write("host.conf", "host = " + host + "\n")});
        ASSERT_TRUE(o.args) << o.err;
        EXPECT_EQ(o.args->host, host);
    }
}

TEST_F(CliTest, ErrorsNeverShowAPassword) {
    // A stray secret on a line of its own, and a password beside a broken port.
    write("home.conf", "host = h\npassword = Hunter2Secret\n");
    std::string stray = write("stray.conf", "Hunter2Secret\n");
    // The stray line is neither a key nor a section. The error may say where it stands but must
    // not quote it, since it could be a password pasted without its key.
    auto o = parse({"-c", stray});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err.find("Hunter2Secret"), std::string::npos) << o.err;

    std::string broken = write("broken.conf", "opti-password = Hunter2Secret\nport = x\n");
    // The password line is read before the broken port stops the parse, so the secret is already
    // held when the message is made. Both streams are searched for it.
    o = parse({"-c", broken, "-p", "Hunter2Secret"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ((o.out + o.err).find("Hunter2Secret"), std::string::npos) << o.err;

    // The host still comes from home.conf, which leaves the port as the reason for the refusal.
    o = parse({"-p", "Hunter2Secret", "--opti-password", "Hunter2Secret", "-P", "x"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ((o.out + o.err).find("Hunter2Secret"), std::string::npos) << o.err;
}

TEST_F(CliTest, WarnsWhenAFileWithAPasswordIsReadableByOthers) {
    write("etc.conf", "host = h\nopti-password = x\n", fs::perms(0644));
    // Of the three files, only etc.conf both holds a password and can be read by others. This one
    // is private, and extra.conf has nothing to protect, hence a single warning.
    write("home.conf", "password = y\n", fs::perms(0600));
    std::string extra = write("extra.conf", "user = u\n", fs::perms(0644)); // no password: no warning
    auto o = parse({"-c", extra});
    ASSERT_TRUE(o.args) << o.err;
    ASSERT_EQ(o.args->startup_warnings.size(), 1u);
    EXPECT_NE(o.args->startup_warnings[0].find((dir / "etc.conf").string()), std::string::npos);
    EXPECT_EQ(o.args->startup_warnings[0].find("x\n"), std::string::npos);

    // Read access for the group alone is enough, so this file now adds a second warning to the one
    // for etc.conf.
    write("home.conf", "password = y\n", fs::perms(0640));
    o = parse({"-c", extra});
    EXPECT_EQ(o.args->startup_warnings.size(), 2u);
}

TEST_F(CliTest, WarnsWhenOthersCanChangeAFileWhileAPasswordIsInUse) {
    // Whoever can change a file can set the host and receive the password, wherever the password comes from.
    const char *CHANGE = "can be changed by group or others";
    const char *READ = "holds a password and can be read by group or others";
    // The warnings name the file, whose folder has a random name: the password has a character no such name has.
    struct Case {
        const char *text;
        // Read and write bits are judged separately. With 0620 the group can write but not read,
        // which gives the warning about changes alone, while 0666 gives both.
        fs::perms mode;
        std::vector<std::string> extra_args;
        // Listed in the order in which they must appear, because the loop below compares them by
        // position: reading first, then changing.
        std::vector<const char *> warnings;
    } cases[] = {
        {"host = h\npassword = pw_s3cret\n", fs::perms(0620), {}, {CHANGE}},
        {"host = h\nopti-password = pw_s3cret\n", fs::perms(0666), {}, {READ, CHANGE}},
        {"host = h\n", fs::perms(0602), {"-p", "pw_s3cret"}, {CHANGE}},
        {"host = h\n", fs::perms(0622), {"--opti-password", "pw_s3cret"}, {CHANGE}},
        {"host = h\n", fs::perms(0666), {}, {}},             // no password to lose
        {"host = h\npassword =\n", fs::perms(0666), {}, {}}, // an empty one neither
        {"host = h\npassword = pw_s3cret\n", fs::perms(0600), {}, {}},
        {"host = h\npassword = pw_s3cret\n", fs::perms(0644), {}, {READ}},
    };
    for (const auto &c : cases) {
        std::string path = write("perm.conf", c.text, c.mode);
        std::vector<std::string> argv = {"-c", path};
        argv.insert(argv.end(), c.extra_args.begin(), c.extra_args.end());
        auto o = parse(argv);
        ASSERT_TRUE(o.args) << o.err;
        const auto &warnings = o.args->startup_warnings;
        // The sizes must match before the loop starts, since it uses the index of one list to read
        // from the other.
        ASSERT_EQ(warnings.size(), c.warnings.size()) << c.text << ::testing::PrintToString(warnings);
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_NE(warnings[i].find(c.warnings[i]), std::string::npos) << warnings[i];
            EXPECT_NE(warnings[i].find(path), std::string::npos) << warnings[i];
            EXPECT_EQ(warnings[i].find("pw_s3cret"), std::string::npos) << warnings[i];
        }
    }
}

TEST_F(CliTest, WarnsWhenAFileWithAPasswordInUseBelongsToAnotherUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    // Stands in for the user the daemon will run as, so ownership is compared with this number and
    // not with the root user running the test.
    env.daemon_uid = 4242;
    struct Case {
        uid_t owner;
        const char *password; // on the command line; empty: none
        bool warned;
    } cases[] = {
        {4242, "pw", false}, // the daemon's user
        {0, "pw", false},    // root
        {4343, "pw", true},
        {4343, "", false},
    };
    for (const auto &c : cases) {
        std::string path = write("owned.conf", "host = h\n");
        // A group of -1 leaves the group unchanged. The file also keeps its mode 0600, so no
        // permission warning can mix with the one about the owner, and root can still rewrite it
        // on the next round.
        ASSERT_EQ(chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        std::vector<std::string> argv = {"-c", path};
        if (*c.password)
            argv.insert(argv.end(), {"-p", c.password});
        auto o = parse(argv);
        ASSERT_TRUE(o.args) << o.err;
        const auto &warnings = o.args->startup_warnings;
        // A foreign owner matters only while a password is in use: uid 4343 gives a warning with
        // one on the command line and none without.
        ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u) << c.owner << ::testing::PrintToString(warnings);
        if (c.warned) {
            EXPECT_NE(warnings[0].find("belongs to uid 4343, neither the daemon's user nor root"), std::string::npos)
                << warnings[0];
        }
    }
}

TEST_F(CliTest, ServiceUrlsComeFromTheCommandLineOrAFileAndMustEndInASlash) {
    auto o = parse({"-H", "h"});
    ASSERT_TRUE(o.args);
    EXPECT_FALSE(o.args->opti_url || o.args->pv_forecast_url);

    o = parse({"-H", "h", "--opti-url", "http://127.0.0.1:8081/", "--pv-forecast-url", "https://pv.example/v1/"});
    ASSERT_TRUE(o.args);
    EXPECT_EQ(o.args->opti_url, "http://127.0.0.1:8081/");
    EXPECT_EQ(o.args->pv_forecast_url, "https://pv.example/v1/");

    write("home.conf", "host = h\nopti-url = https://optimizer.example/\npv-forecast-url = https://pv.example/\n");
    // The two URLs are settled independently: the command line replaces one, and the other is
    // still taken from the file.
    o = parse({"--opti-url", "https://other.example/"});
    ASSERT_TRUE(o.args);
    EXPECT_EQ(o.args->opti_url, "https://other.example/");
    EXPECT_EQ(o.args->pv_forecast_url, "https://pv.example/");
    // The default files are read on each parse, so this one has to go before the refusals below
    // are tested.
    fs::remove(dir / "home.conf");

    // In turn these lack the final slash, have the wrong scheme, no scheme, no host, a blank
    // inside, and no text at all. An empty URL is an error and does not count as leaving the
    // option out.
    for (const char *bad : {"https://optimizer.example", "ftp://optimizer.example/", "optimizer.example/",
                            "https:///api/", "https://optimizer example/", ""}) {
        o = parse({"-H", "h", "--opti-url", bad});
        EXPECT_EQ(o.status, 2) << bad;
        EXPECT_NE(o.err.find("must start with http:// or https://"), std::string::npos) << bad << ": " << o.err;
        write("bad.conf", std::string("host = h\npv-forecast-url = ") + bad + "\n");
        o = parse({"-c", (dir / "bad.conf").string()});
        EXPECT_EQ(o.status, 2) << bad;
    }
}

TEST_F(CliTest, TheStateDirectoryIsAnAbsolutePathFromTheCommandLineOrAFile) {
    auto o = parse({"-H", "h"});
    ASSERT_TRUE(o.args);
    EXPECT_FALSE(o.args->state_dir);
    o = parse({"-H", "h", "--state-dir", "/var/lib/quellis"});
    ASSERT_TRUE(o.args);
    EXPECT_EQ(o.args->state_dir, "/var/lib/quellis");
    write("home.conf", "host = h\nstate-dir = /srv/quellis\n");
    o = parse({});
    ASSERT_TRUE(o.args);
    EXPECT_EQ(o.args->state_dir, "/srv/quellis");
    fs::remove(dir / "home.conf");
    // A relative path would depend on the directory the process was started in, so it is refused
    // even when written with a leading dot. An empty value is refused too and does not mean unset.
    for (const char *bad : {"state", "./state", ""}) {
        o = parse({"-H", "h", "--state-dir", bad});
        EXPECT_EQ(o.status, 2) << bad;
        EXPECT_NE(o.err.find("must be an absolute path"), std::string::npos) << bad << ": " << o.err;
    }
}

} // namespace options_test
} // namespace
