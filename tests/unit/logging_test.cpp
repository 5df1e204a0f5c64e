/*
 * Follows log records from a named logger to the text that ends up on a stream: level, name
 * filter, message code, format, colour, journal priority and the escaping of control characters.
 * The first tests call the formatters, the filter and the list of loggers directly. The tests on
 * DaemonLoggerTest let prepare_logger put a handler on the "quellis" logger, log through it or the
 * loggers below it, and read the stream back with read_all. Loggers are found by name and shared
 * by the whole process, so each of these tests has to leave "quellis" without a handler or level.
 * LogCapture sees records without any handler.
 */
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/quellisd.hpp"

#include "support/log_capture.hpp"
#include "support/memory_file.hpp"
#include "support/scoped_tz.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
namespace logging_test {

using namespace quellis;

namespace {

// Leaves the daemon logger as it found it: no handler, no level of its own.
class DaemonLoggerTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so a test that stops halfway does not hand its handler or
    // level to the next one.
    void TearDown() override {
        get_logger("quellis").clear_handlers();
        get_logger("quellis").set_level(std::nullopt);
    }
};

// Needs a stream open for both writing and reading. It flushes what is still buffered, goes back
// to the start and reads to the end, so the result is everything the stream holds and not just
// what was written since the last call.
std::string read_all(std::FILE *f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    // The byte count decides what is appended, so a NUL in the output does not cut the text short.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    return out;
}

// Builds a record without going through a logger, so no level or listener plays a part. `created`
// is in seconds since the epoch and matters just to the formats that print a time.
LogRecord record(const std::string &name, Level level, std::optional<long long> code, const std::string &message,
                 double created = 0.0) {
    return LogRecord{name, level, code, message, created};
}

} // namespace

// ERROR gives E, WARNING gives W and every other level gives I, CRITICAL included: the letter does
// not follow severity. Codes are padded with zeros to four digits but not cut, so 7 becomes 0007
// and 12345 stays whole. Code 0 is a code like any other; a missing code gives "-".
TEST(Codemsg, PrefixByExactLevelAndAtLeastFourDigits) {
    struct Case {
        Level level;
        std::optional<long long> code;
        const char *expected;
    } cases[] = {
        {Level::ERROR, 61, "EQUELLIS0061"},       {Level::WARNING, 15, "WQUELLIS0015"},
        {Level::INFO, 3, "IQUELLIS0003"},         {Level::DEBUG, 7, "IQUELLIS0007"},
        {Level::CRITICAL, 5, "IQUELLIS0005"},     {Level::INFO, 0, "IQUELLIS0000"},
        {Level::WARNING, 12345, "WQUELLIS12345"}, {Level::ERROR, 112, "EQUELLIS0112"},
        {Level::ERROR, std::nullopt, "-"},        {Level::WARNING, std::nullopt, "-"},
        {Level::DEBUG, std::nullopt, "-"},        {Level::CRITICAL, std::nullopt, "-"},
    };
    for (const auto &c : cases) {
        auto r = record("quellis.ems", c.level, c.code, "m");
        EXPECT_EQ(_error_code_format(r).codemsg, c.expected) << level_name(c.level);
    }
}

TEST(Formatters, PlainAndColourFormatsFromOneRecord) {
    // 2026-01-01 00:00:00.25 UTC is 01:00:00,250 in the test zone (CET).
    quellis::testing::ScopedTZ zone;
    auto r = record("quellis.ems", Level::WARNING, 15, "Updating schedules failed. Retrying in 10s...", 1767225600.25);
    EXPECT_EQ(SafeFormatter(PLAIN_FORMAT).format(r),
              "quellis.ems WARNING WQUELLIS0015 Updating schedules failed. Retrying in 10s...");
    EXPECT_EQ(SafeColoredFormatter(COLOUR_FORMAT).format(r),
              "2026-01-01 01:00:00,250,quellis.ems WARNING WQUELLIS0015 Updating schedules failed. Retrying in 10s...");
    // A message that looks like a format's own placeholders has to come out unchanged, so the
    // formatter may not expand the finished line a second time.
    auto no_code = record("quellis", Level::INFO, std::nullopt, "text with %(name)s and 100%", 1767225600.0);
    EXPECT_EQ(SafeFormatter(PLAIN_FORMAT).format(no_code), "quellis INFO - text with %(name)s and 100%");
    // Without an argument the formatter uses the same layout as with COLOUR_FORMAT. The whole text
    // is compared, so format adds no colour codes for this record.
    EXPECT_EQ(SafeColoredFormatter().format(no_code),
              "2026-01-01 01:00:00,000,quellis INFO - text with %(name)s and 100%");
}

// A name covers itself and what follows it after a dot: "quellis.ems" takes "quellis.ems.sub" but
// not "quellis.emsx", and not its parent "quellis". The empty name covers every logger, while an
// empty list covers none.
TEST(Whitelist, AcceptsNamedLoggersAndThoseBelowThemOnly) {
    struct Case {
        std::vector<std::string> names;
        const char *logger;
        bool passes;
    } cases[] = {
        {{"quellis.ems"}, "quellis.ems", true},
        {{"quellis.ems"}, "quellis.ems.sub", true},
        {{"quellis.ems"}, "quellis", false},
        {{"quellis.ems"}, "quellis.emsx", false},
        {{"quellis.ems"}, "quellis.device_manager", false},
        {{"quellis.em"}, "quellis.ems", false},
        {{"quellis.em"}, "quellis.em", true},
        {{"quellis.ems", "quellis"}, "quellis", true},
        {{"quellis.ems", "quellis.devices"}, "quellis.devices.base_device.Battery", true},
        {{""}, "anything.at.all", true},
        {{}, "quellis", false},
    };
    for (const auto &c : cases)
        for (Level level : {Level::DEBUG, Level::CRITICAL}) // the level plays no part
            EXPECT_EQ(Whitelist(c.names).filter(record(c.logger, level, std::nullopt, "m")), c.passes) << c.logger;
}

TEST(Loggers, ModuleLoggersAreKnownFirstInAFixedOrderWithParentsBeforeChildren) {
    // Asked for before the names are listed, so that the list holds a logger that is not among the
    // module names.
    get_logger("quellis.devices.base_device.Battery"); // made by a device when it is built
    auto names = known_logger_names();
    ASSERT_GE(names.size(), module_logger_names().size());
    EXPECT_EQ(names.front(), "quellis");
    // A name that is not found gives names.size(), which is what the ASSERT_LT in the loop
    // catches.
    auto pos = [&](const std::string &n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    size_t previous = 0;
    for (const auto &m : module_logger_names()) {
        size_t p = pos(m);
        ASSERT_LT(p, names.size()) << m;
        // Positions may not go down from one module name to the next, so known_logger_names keeps
        // the order of module_logger_names.
        EXPECT_GE(p, previous) << m;
        previous = p;
    }
    EXPECT_LT(pos("quellis.devices"), pos("quellis.devices.base_device"));
    // A logger made at run time comes after the module loggers and not directly below its parent
    // quellis.devices.base_device.
    EXPECT_GT(pos("quellis.devices.base_device.Battery"), pos("quellis.power_flow_manager.power_flow_constrains"));
}

// The handler sits on "quellis" alone, and the records of the loggers below it reach it as well,
// even from a name as deep as the battery's. The stream is no terminal, so the lines carry neither
// time nor colour.
TEST_F(DaemonLoggerTest, HandlerOnAPipeOrFileWritesThePlainFormatAtTheChosenLevel) {
    std::FILE *out = quellis::testing::memory_file();
    ASSERT_NE(out, nullptr);
    Args args;
    args.loglevel = "INFO";
    prepare_logger(args, out);
    get_logger("quellis.ems").warning(Code{15}, "Updating schedules failed. Retrying in 10s...");
    get_logger("quellis").info("plain {}", 1);
    get_logger("quellis.device_manager").debug("not at INFO");
    get_logger("quellis.devices.base_device.Battery").error(Code{61}, "deep");
    EXPECT_EQ(read_all(out), "quellis.ems WARNING WQUELLIS0015 Updating schedules failed. Retrying in 10s...\n"
                             "quellis INFO - plain 1\n"
                             "quellis.devices.base_device.Battery ERROR EQUELLIS0061 deep\n");
    std::fclose(out);
}

TEST_F(DaemonLoggerTest, DefaultLevelIsWarningAndDebugIsNotEvenFormatted) {
    std::FILE *out = quellis::testing::memory_file();
    Args args; // loglevel WARNING
    prepare_logger(args, out);
    // Asked of a child logger that was given no level here: it answers by the one prepare_logger
    // set for the daemon.
    EXPECT_FALSE(get_logger("quellis.ems").enabled(Level::INFO));
    EXPECT_TRUE(get_logger("quellis.ems").enabled(Level::WARNING));
    get_logger("quellis").info("Interrupted by user. Exiting gracefully...");
    get_logger("quellis.ems").warning("shown");
    EXPECT_EQ(read_all(out), "quellis.ems WARNING - shown\n");
    std::fclose(out);
}

// Naming a child does not let its parent through: even an error of "quellis" is dropped here.
// Level and filter both have to pass, which is why the level is DEBUG.
TEST_F(DaemonLoggerTest, LogFiltersPassOnlyTheNamedLoggersAndThoseBelow) {
    std::FILE *out = quellis::testing::memory_file();
    Args args;
    args.loglevel = "DEBUG";
    args.log_filters = {"quellis.ems", "quellis.devices"};
    prepare_logger(args, out);
    get_logger("quellis").error("daemon logger, not named");
    get_logger("quellis.ems").debug("ems");
    get_logger("quellis.ems.sub").debug("below ems");
    get_logger("quellis.device_manager").error("not named");
    get_logger("quellis.devices.base_device.Battery").info("battery");
    EXPECT_EQ(read_all(out), "quellis.ems DEBUG - ems\n"
                             "quellis.ems.sub DEBUG - below ems\n"
                             "quellis.devices.base_device.Battery INFO - battery\n");
    std::fclose(out);

    std::FILE *out2 = quellis::testing::memory_file();
    args.log_filters = {"quellis.em"};
    prepare_logger(args, out2); // replaces the handler
    get_logger("quellis.ems").error("nothing of quellis.ems passes quellis.em");
    // The notice comes from "quellis", which "quellis.em" does not cover either, so it has to
    // reach the stream in spite of the filter. Otherwise a mistyped filter would leave an empty
    // log without a reason.
    EXPECT_EQ(read_all(out2), "quellis WARNING - No logger matches --log-filters quellis.em; nothing will be logged. "
                              "quellisd --list-log-filters lists the names.\n");
    std::fclose(out2);
}

// The record fails both tests of the handler: DEBUG is below the default WARNING, and
// quellis.schedule is not among the filters. The listener still gets it, with its code, while the
// stream stays empty.
TEST_F(DaemonLoggerTest, ListenersSeeEveryRecordWhateverTheHandlerDrops) {
    std::FILE *out = quellis::testing::memory_file();
    Args args;
    args.log_filters = {"quellis.ems"};
    prepare_logger(args, out);
    quellis::testing::LogCapture capture;
    get_logger("quellis.schedule").debug(Code{16}, "dropped by level and filter");
    ASSERT_EQ(capture.records.size(), 1u);
    EXPECT_EQ(capture.records[0].code, 16);
    EXPECT_EQ(read_all(out), "");
    std::fclose(out);
}

// The notice is itself a warning, so it shows at the level fallen back to, while the info record
// after it does not.
TEST_F(DaemonLoggerTest, UnknownLevelTextFallsBackToWarningAndSaysSo) {
    std::FILE *out = quellis::testing::memory_file();
    Args args;
    args.loglevel = "LOUD";
    prepare_logger(args, out);
    get_logger("quellis").info("hidden");
    EXPECT_EQ(read_all(out), "quellis WARNING - Unknown log level 'LOUD' in QUELLIS_LOGLEVEL. Using WARNING.\n");
    std::fclose(out);
}

TEST_F(DaemonLoggerTest, ColourTerminalGetsTheTimeStampedFormatInColour) {
    // A pseudo-terminal: what is written to the slave side can be read from the master side. The
    // slave can be opened after grantpt and unlockpt, and O_NOCTTY keeps it from becoming the
    // controlling terminal of the test process.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    std::FILE *tty = fdopen(slave, "w");
    const char *old_term = std::getenv("TERM");
    // Copied, because the text getenv points to may change with the setenv below. The pointer is
    // used later just to tell an unset TERM from an empty one.
    std::string saved = old_term ? old_term : "";
    setenv("TERM", "xterm-256color", 1);
    // The fixed time ends in .5 and the zone is an hour ahead of UTC, which gives 01:00:00,500 in
    // the line below.
    ScopedClock clock(std::make_shared<FakeClock>(1767225600.5));
    quellis::testing::ScopedTZ zone;
    EXPECT_TRUE(is_colour_terminal(tty));

    Args args;
    prepare_logger(args, tty);
    ASSERT_EQ(get_logger("quellis").handlers().size(), 1u);
    EXPECT_NE(dynamic_cast<SafeColoredFormatter *>(get_logger("quellis").handlers()[0]->formatter.get()), nullptr);
    get_logger("quellis.ems").error(Code{7}, "coloured");
    // The line must have left the stream's buffer before the read, which would otherwise wait for
    // data that does not come.
    std::fflush(tty);
    char buf[512];
    ssize_t n = read(master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    std::string text(buf, static_cast<size_t>(n));
    // Searched for rather than compared whole, since colour codes surround the text and a terminal
    // turns the newline into carriage return and newline.
    EXPECT_NE(text.find("2026-01-01 01:00:00,500,quellis.ems ERROR EQUELLIS0007 coloured"), std::string::npos) << text;
    EXPECT_NE(text.find("\033["), std::string::npos) << "no colour codes";

    if (old_term)
        setenv("TERM", saved.c_str(), 1);
    else
        unsetenv("TERM");
    get_logger("quellis").clear_handlers(); // before the stream goes
    std::fclose(tty);
    close(master);
}

// Under systemd, standard error is a stream to the journal, which JOURNAL_STREAM names ("device:inode"): each line
// then carries its level as the journal's priority, so the journal can tell a warning from chatter. Any other stream
// (a file, a pipe, a terminal) gets the lines as they are.
TEST_F(DaemonLoggerTest, OnTheJournalsStreamEachLineCarriesItsLevelAsThePriority) {
    std::FILE *out = quellis::testing::memory_file();
    ASSERT_NE(out, nullptr);
    struct stat st {};
    ASSERT_EQ(fstat(fileno(out), &st), 0);
    // The device and inode of the test's own file, in the form systemd uses, make the logger take
    // this file for the journal's stream.
    const std::string own = fmt::format("{}:{}", st.st_dev, st.st_ino);
    const char *old = std::getenv("JOURNAL_STREAM");
    // Keeps an unset variable apart from an empty one, so the end of the test can restore either.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    struct Case {
        const char *what;
        std::optional<std::string> journal_stream;
        bool prefixed;
    };
    // Device and inode both have to match. One inode further is another stream, and a text without
    // a device or without a colon matches nothing; in all these cases the lines stay bare.
    const Case cases[] = {
        {"the journal's stream", own, true},
        {"another stream of the journal", fmt::format("{}:{}", st.st_dev, st.st_ino + 1), false},
        {"not under the journal", std::nullopt, false},
        {"a text that names no stream", "journal", false},
        {"the inode without the device", fmt::format(":{}", st.st_ino), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.journal_stream)
            setenv("JOURNAL_STREAM", c.journal_stream->c_str(), 1);
        else
            unsetenv("JOURNAL_STREAM");
        // Each case starts from an empty file. Truncating does not move the position, which
        // read_all left at the end, so without the rewind the next lines would follow a gap of NUL
        // bytes.
        ASSERT_EQ(ftruncate(fileno(out), 0), 0);
        std::rewind(out);
        Args args;
        args.loglevel = "DEBUG";
        prepare_logger(args, out);
        get_logger("quellis").debug("d");
        get_logger("quellis").info("i");
        get_logger("quellis.ems").warning(Code{15}, "w");
        get_logger("quellis").error("e");
        get_logger("quellis").critical("c");
        // The syslog priorities: debug 7, info 6, warning 4, error 3, critical 2. Without the
        // journal these are empty texts, so one expected value serves both kinds of case.
        const std::string p7 = c.prefixed ? "<7>" : "", p6 = c.prefixed ? "<6>" : "", p4 = c.prefixed ? "<4>" : "",
                          p3 = c.prefixed ? "<3>" : "", p2 = c.prefixed ? "<2>" : "";
        EXPECT_EQ(read_all(out), p7 + "quellis DEBUG - d\n" + p6 + "quellis INFO - i\n" + p4 +
                                     "quellis.ems WARNING WQUELLIS0015 w\n" + p3 + "quellis ERROR - e\n" + p2 +
                                     "quellis CRITICAL - c\n");
        // After the last case this also takes the handler off before the stream is closed.
        get_logger("quellis").clear_handlers();
    }
    if (saved)
        setenv("JOURNAL_STREAM", saved->c_str(), 1);
    else
        unsetenv("JOURNAL_STREAM");
    std::fclose(out);
}

// The record is an error, well above the level in force, so it is the name outside "quellis" that
// keeps it from the handler.
TEST_F(DaemonLoggerTest, LoggersOutsideQuellisAreNotServedByTheDaemonHandler) {
    std::FILE *out = quellis::testing::memory_file();
    Args args;
    prepare_logger(args, out);
    get_logger("hubkit.test_outside").error("not for the quellis handler");
    EXPECT_EQ(read_all(out), "");
    std::fclose(out);
}

TEST(WarnOnce, LogsEachKeyOnceAndRemembersABoundedNumberOfKeys) {
    quellis::testing::LogCapture logs;
    EXPECT_TRUE(warn_once("quellis.test_warn_once", "warn-once-key-1", "first"));
    // The key decides, not the message: a new text under a known key is not logged, and the result
    // says whether anything was.
    EXPECT_FALSE(warn_once("quellis.test_warn_once", "warn-once-key-1", "again"));
    EXPECT_TRUE(warn_once("quellis.test_warn_once", "warn-once-key-2", "other"));
    ASSERT_EQ(logs.records.size(), 2u);
    EXPECT_EQ(logs.records[0].message, "first");
    EXPECT_EQ(logs.records[1].message, "other");

    // A hub that keeps sending new texts: the remembered keys stay bounded, an old key may warn once more.
    for (std::size_t i = 0; i < WARN_ONCE_KEYS_MAX; ++i)
        warn_once("quellis.test_warn_once", "ever-new-key-" + std::to_string(i), "new");
    // Two keys were remembered before the loop and WARN_ONCE_KEYS_MAX came after them, more than
    // may be kept, so the oldest key has been dropped. Clearing the capture lets the last count
    // cover just the two calls below.
    logs.clear();
    EXPECT_TRUE(warn_once("quellis.test_warn_once", "warn-once-key-1", "first again"));
    EXPECT_FALSE(warn_once("quellis.test_warn_once", "warn-once-key-1", "again"));
    EXPECT_EQ(logs.records.size(), 1u);
}

TEST(EscapeControlCharacters, ControlsAndStrayBytesBecomeEscapesAndOtherTextStays) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"plain text, 100% \\ \"quoted\"", "plain text, 100% \\ \"quoted\""},
        {"one\ntwo\r\nthree\tfour", "one\\ntwo\\r\\nthree\\tfour"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"c1 \xc2\x9b"
         "31m and \xc2\x85",
         "c1 \\u009b31m and \\u0085"}, // CSI and NEL, as UTF-8
        {"stray \x9b"
         "31m \xff \xc3",
         "stray \\x9b31m \\xff \\xc3"},                          // not UTF-8
        {"\xed\xa0\x80 surrogate", "\\xed\\xa0\\x80 surrogate"}, // not UTF-8 either
        {"\xc3\xa4\xc3\xb6 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
         "\xc3\xa4\xc3\xb6 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escape_control_characters(c.text), c.expected) << c.expected;
}

TEST_F(DaemonLoggerTest, AHubTextCannotForgeARecordOrDriveTheTerminal) {
    std::FILE *out = std::tmpfile();
    Args args;
    prepare_logger(args, out);
    // The newline would start a line that looks like a record of its own, and the two sequences
    // would clear the screen and move the cursor to its top left corner.
    const std::string from_hub = "Simulated\nquellis.ems CRITICAL - forged line\x1b[2J\x1b[H";
    get_logger("quellis.ems").error("Hub call 'get_things' failed: error -32000: {}: Trying to reconnect", from_hub);
    // One record stays one line: the newline from the hub becomes a backslash and an n, and the
    // single real newline is the one that ends the record.
    EXPECT_EQ(read_all(out), "quellis.ems ERROR - Hub call 'get_things' failed: error -32000: Simulated\\nquellis.ems "
                             "CRITICAL - forged line\\x1b[2J\\x1b[H: Trying to reconnect\n");
    std::fclose(out);
}

} // namespace logging_test
} // namespace
