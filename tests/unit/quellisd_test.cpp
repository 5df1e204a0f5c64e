/*
 * Exercises what the daemon does around its main work: the version line, the logger set-up with
 * its filter listing and its warning, and how serve turns a runner's end into a status or an
 * exception. Loggers are reached by name and shared by the whole process, so a handler or level
 * left on "quellis" would carry over into later tests. Logger output goes to a real C stream in
 * the fixture's folder and is read back from the file, while the listing and the version go to a
 * string stream. The serve cases pass a lambda as the runner.
 */
#include "quellis/quellisd.hpp"

#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/interrupt.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {
namespace quellisd_test {

using namespace quellis;
namespace fs = std::filesystem;

namespace {

// A private scratch folder for the stream the daemon logger writes to.
class PrepareLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "quellis-logger-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp; an empty path then means that no folder was
        // made.
        if (!dir.empty())
            fs::remove_all(dir);
    }

    fs::path dir;
};

} // namespace

TEST(Version, IsFixedAtBuildAndPrintedWithALineEnd) {
    std::ostringstream out;
    print_version(out);
    EXPECT_EQ(out.str(), version() + "\n");
    EXPECT_FALSE(version().empty());
}

TEST_F(PrepareLoggerTest, ListLogFiltersPrintsOnlyQuellisNamesAndEndsWithStatusZero) {
    // Contains "quellis" but does not begin with it, so a listing that took it in would fail the
    // per-line check below.
    get_logger("outside.quellis");
    Args args;
    args.list_log_filters = true;
    std::ostringstream out;
    // Differs from the expected 0, so a prepare_logger that returns without throwing fails the
    // test.
    int status = -1;
    try {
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

TEST_F(PrepareLoggerTest, LogFiltersThatNoLoggerMatchesAreReportedOnceAndStillApply) {
    get_logger("outside.quellis"); // known, but not served by the daemon's handler
    struct Case {
        std::vector<std::string> filters;
        const char *loglevel;
        // One matching name is enough to stay silent, as in {"ems", "quellis.schedule"}.
        bool warned;
    } cases[] = {
        {{"ems"}, "WARNING", true},
        {{"quellis.em"}, "WARNING", true},
        {{"ems", "quellis.em"}, "ERROR", true}, // even above the warning level: nothing else would show
        {{"outside.quellis"}, "DEBUG", true},
        {{"quellis.devices.base_device.Heat.Pump"}, "WARNING", true},
        {{"quellis.ems"}, "WARNING", false},
        {{"quellis.devices"}, "WARNING", false}, // above known loggers
        {{"ems", "quellis.schedule"}, "WARNING", false},
        {{""}, "WARNING", false},
        // Device, controller and power flow manager loggers are made per class once the objects are built.
        {{"quellis.devices.base_device.HeatPump"}, "WARNING", false},
        {{"quellis.controllers.base_controller.PVController"}, "WARNING", false},
        {{"quellis.power_flow_manager.prio_power_flow_manager.PrioPowerFlowManager"}, "WARNING", false},
    };
    // ASSERT_NE leaves the test body at once; the destructor still resets the shared logger then.
    struct Restore {
        ~Restore() {
            get_logger("quellis").clear_handlers();
            get_logger("quellis").set_level(std::nullopt);
        }
    } restore;
    for (const auto &c : cases) {
        std::string path = (dir / "stderr.txt").string();
        // "w+" empties the file, so each row reads only its own output.
        std::FILE *stream = std::fopen(path.c_str(), "w+");
        ASSERT_NE(stream, nullptr);
        Args args;
        args.log_filters = c.filters;
        args.loglevel = c.loglevel;
        prepare_logger(args, stream);
        // In a warned row the exact comparison below also shows that this error was filtered out.
        get_logger("quellis.device_manager").error("an error of a logger no filter names");
        // Without the flush the text could still sit in the stream's buffer, unseen by the second
        // handle.
        std::fflush(stream);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        std::fclose(stream);
        // The stream is closed by now, so its handler must go before anything logs again.
        get_logger("quellis").clear_handlers();
        if (c.warned) {
            std::string names;
            for (const auto &f : c.filters)
                names += (names.empty() ? "" : " ") + f;
            EXPECT_EQ(text.str(), "quellis WARNING - No logger matches --log-filters " + names +
                                      "; nothing will be logged. quellisd --list-log-filters lists the names.\n");
        } else {
            EXPECT_EQ(text.str().find("No logger matches"), std::string::npos) << text.str();
        }
    }
}

TEST(Serve, KeyboardInterruptFromTheRunnerIsLoggedAndEndsWithStatusZero) {
    quellis::testing::LogCapture capture;
    Args args;
    args.no_daemon = true;
    int status = serve(args, [](const Args &) {
        // The request alone throws nothing; the exception rises from check_interrupt inside the
        // runner, and serve has to catch it.
        request_interrupt();
        check_interrupt(); // the runner's safe point
        FAIL() << "check_interrupt did not throw";
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(capture.contains("Interrupted by user. Exiting gracefully..."));
    EXPECT_FALSE(interrupt_requested());
    EXPECT_NO_THROW(check_interrupt()); // consumed
}

TEST(Serve, OtherErrorsPassOutOfServe) {
    Args args;
    args.no_daemon = true;
    EXPECT_THROW(serve(args, [](const Args &) { throw ThingNotFoundError("gone"); }), ThingNotFoundError);
    // Status 1 is not turned into serve's return value; the exception itself reaches the caller.
    EXPECT_THROW(serve(args, [](const Args &) { throw ProcessExit{1}; }), ProcessExit);
}

} // namespace quellisd_test
} // namespace
