// A value from outside the daemon (the hub's answers and the JSON inside its texts, the command line and the
// configuration files, the cloud services' answers, the state and forecast files) that a log line or an error text
// quotes is cut to a readable length there, with its full length named, and the text around it stays as it is.
#include "quellis/configurations.hpp"
#include "quellis/controllers/sg_ready_hp_controller.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/devices/switch.hpp"
#include "quellis/errors.hpp"
#include "quellis/optimizer/plenopt.hpp"
#include "quellis/options.hpp"
#include "quellis/platform/fs.hpp"
#include "quellis/platform/json_convert.hpp"

#include "support/cp_bench.hpp"
#include "support/device_bench.hpp"
#include "support/hp_controller_bench.hpp"
#include "support/log_capture.hpp"
#include "support/plenopt_bench.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace quoting_test {

using namespace quellis;
using quellis::testing::LogCapture;

namespace {

// Far longer than any line a reader takes in; each row puts a value of about this length where one from outside goes.
constexpr std::size_t VALUE_CHARS = 550'000;
// A quoted value is cut to a few hundred characters; a line around it stays within this.
constexpr std::size_t QUOTING_LINE_CHARS = 1'000;

// Where the note of a cut value of at least VALUE_CHARS characters ends in `text`, if there is one.
std::optional<std::size_t> after_cut_note(const std::string &text) {
    static const std::regex NOTE(R"(\.\.\. \[cut, (\d+) characters in all\])");
    std::smatch m;
    if (!std::regex_search(text, m, NOTE) || std::stoull(m[1].str()) < VALUE_CHARS)
        return std::nullopt;
    return static_cast<std::size_t>(m.position(0) + m.length(0));
}

// What a row made the daemon say: its log records at every level and the text of the error it raised, if any.
struct Said {
    std::vector<std::string> texts;
};

Said said_by(const std::function<void()> &act) {
    Said out;
    LogCapture logs;
    try {
        act();
    } catch (const std::exception &e) {
        out.texts.push_back(e.what());
    }
    for (const auto &r : logs.records)
        out.texts.push_back(r.message);
    return out;
}

// parse_args's error output for a command line, with the two default configuration files in `dir`.
std::string rejected(const std::vector<std::string> &argv, const quellis::testing::TempDir &dir) {
    Environment env;
    env.default_config_files = {(dir / "etc.conf").string(), (dir / "home.conf").string()};
    std::ostringstream out, err;
    try {
        parse_args(argv, env, out, err);
    } catch (const ProcessExit &) {
    }
    return err.str();
}

std::string written(const quellis::testing::TempDir &dir, const std::string &name, const std::string &text) {
    const std::string path = (dir / name).string();
    std::ofstream(path) << text;
    return path;
}

} // namespace

TEST(Quoting, AValueFromOutsideIsCutWithItsLengthNamedAndTheTextAroundItKept) {
    const std::string x(VALUE_CHARS, 'x');
    const std::string digits(VALUE_CHARS, '1');
    const std::string spaced = std::string(VALUE_CHARS - 2, 'x') + " x"; // a host no resolver takes
    struct Row {
        const char *what;
        // What follows the value in the text that quotes it: the wording around the value stays.
        std::string after;
        std::function<Said()> say;
    };
    const Row rows[] = {
        // ----- the hub's answers and the JSON inside its texts
        {"a chargingSchedule's startTime", ", endTime=12:00",
         [&] {
             Json week = Json::array();
             for (const char *day : {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"})
                 week.push_back({{"day", day}, {"startTime", digits}, {"endTime", "12:00"}});
             quellis::testing::CPBench bench({.optimizationMode = 5, .chargingSchedule = week.dump()});
             bench.clock->set_now(DateTime::local(2026, 1, 15, 9, 0).timestamp()); // a Thursday
             return said_by([&] { bench.controller->get_curr_schedule_vals(); });
         }},
        {"a thing's id in the name of its device", "\": required state \"",
         [&] {
             quellis::testing::DeviceBench bench;
             bench.things.add_thing(x, "switch-class", {"smartmeterconsumer"});
             bench.things.set_state(x, "currentPower", 10.0);
             bench.add<devices::Switch>(x);
             return said_by([&] { bench.refresh(); });
         }},
        {"a text state of a device", "'. Assuming 1.1.",
         [&] {
             quellis::testing::HPControllerBench bench(
                 {"heatpump", "smartgridheatpump"},
                 Json{{"currentPower", 450.0}, {"sgReadyMode", "Low"}, {"sgReadyStandard", x}});
             return said_by([&] {
                 controllers::SGReadyHPController controller(bench.hp,
                                                             quellis::testing::heating_config_in(std::nullopt));
                 controller.update();
             });
         }},
        {"a member name of a configuration record", "\" that this version does not know",
         [&] { return said_by([&] {
                   ChargingConfiguration::from_json(Json{{"more" + x, 1}});
               }); }},
        {"a hub record in an error", "", [&] { return said_by([&] {
                                                   StateType::from_json({{"name", x}});
                                               }); }},
        {"a configuration's text in a record's text form", "', durationMinAfterTurnOn",
         [&] { return Said{{json_convert::repr(ChargingConfiguration{.chargingSchedule = x})}}; }},
        // ----- the command line and the configuration files
        {"the host in a configuration file", "\" has a blank in it",
         [&] {
             quellis::testing::TempDir dir{"quoted-values"};
             const std::string file = written(dir, "big.conf", "host = " + spaced + "\n");
             return Said{{rejected({"-c", file}, dir)}};
         }},
        {"the host on the command line", "\" has a blank in it",
         [&] {
             quellis::testing::TempDir dir{"quoted-values"};
             return Said{{rejected({"-H", spaced}, dir)}};
         }},
        {"an argument that is no option", "",
         [&] {
             quellis::testing::TempDir dir{"quoted-values"};
             return Said{{rejected({"-H", "hub", x}, dir)}};
         }},
        {"the configuration file's path", "': ",
         [&] {
             quellis::testing::TempDir dir{"quoted-values"};
             return Said{{rejected({"-H", "hub", "-c", (dir / x).string()}, dir)}};
         }},
        // ----- the cloud services' answers
        {"a time of the PV forecast service's answer", "' does not match format",
         [&] {
             quellis::testing::PlenoptBench b(DateTime::local(2026, 6, 21, 10, 5).timestamp());
             b.take_period(DateTime::local(2026, 6, 21, 10, 0));
             b.set_pv(Json::parse(R"([{"kwPeak": 9.8, "latitude": 48.1, "longitude": 11.6, "roofPitch": 30,
                                       "alignment": 180, "pvThingId": "a"}])"));
             b.plenopt->use_cached_pv_forecast = false;
             b.http->handler = [&](const HttpRequest &) {
                 return HttpResponse{200, Json{{"result", {{"watts", {{x, 100}}}}}, {"message", {{"code", 0}}}}.dump()};
             };
             return said_by([&] { b.plenopt->update_pv_forecast_foresol(); });
         }},
        // ----- the state and forecast files
        {"a field of the test forecast file", "'",
         [&] {
             quellis::testing::TempDir dir{"quoted-values"};
             const std::string file = written(dir, "forecast.csv", "2026-06-21 00:00:00," + x + ",2\n");
             quellis::testing::PlenoptBench b(DateTime::local(2026, 6, 21, 10, 7).timestamp(), file);
             b.take_period(DateTime::local(2026, 6, 21, 10, 0));
             return said_by([&] { b.plenopt->update_electric_demand(); });
         }},
        {"the state directory's path", ": File name too long",
         [&] {
             const auto fault = prepare_state_dir("/" + x, [](std::string_view) { return false; });
             return Said{{fault.value_or("")}};
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const Said said = row.say();
        bool cut = false;
        for (const auto &text : said.texts) {
            EXPECT_LE(text.size(), QUOTING_LINE_CHARS) << text.substr(0, 2 * QUOTING_LINE_CHARS);
            const auto note_end = after_cut_note(text);
            cut = cut || (note_end && text.compare(*note_end, row.after.size(), row.after) == 0);
        }
        EXPECT_TRUE(cut) << "no text names the value's length, followed by \"" << row.after << "\"";
    }
}

} // namespace quoting_test
} // namespace
