// The optimisation client's request and its answer: the request records filled from slots, forecasts and
// configuration, the request sent with its debug copies, the schedules made from the answer, and the files of the
// state directory.
#include "quellis/errors.hpp"
#include "quellis/optimizer/plenopt.hpp"
#include "quellis/optimizer/slot_time.hpp"

#include "support/log_capture.hpp"
#include "support/plenopt_bench.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {
namespace plenopt_request_test {

using namespace quellis;
using namespace quellis::optimizer;
using quellis::testing::LogCapture;
using quellis::testing::PlenoptBench;
namespace fs = std::filesystem;

namespace {

// Epoch seconds of a wall-clock time under summer time (UTC+2).
double cest(int y, int mo, int d, int h, int mi) {
    return DateTime::with_offset(7200, y, mo, d, h, mi).timestamp();
}

// Binary mode keeps the CRLF line ends that a test below looks for. A path that cannot be opened
// gives an empty string, not an error.
std::string content_of(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A directory iterator promises no order, so the names are sorted before they are compared with a
// fixed list.
std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> out;
    for (const auto &entry : fs::directory_iterator(dir))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Returns the keys in the object's own iteration order. The expected lists are not alphabetical,
// so comparing with them also pins the order in which the parts were inserted.
std::vector<std::string> keys_of(const Json &object) {
    std::vector<std::string> out;
    for (const auto &[key, value] : object.items())
        out.push_back(key);
    return out;
}

// A charge point answer over the client's slots: `values` first, 0 for the rest.
Json cp_answer(const Plenopt &plenopt, const std::vector<double> &values, std::size_t count = 96) {
    Json timestamps = Json::array(), schedule = Json::array();
    const auto slots = plenopt.slots_forecast();
    // Ends at the shorter of `count` and the client's slots: a count of 4 gives a plan that is too
    // short, a count of 0 two empty arrays.
    for (std::size_t i = 0; i < count && i < slots.size(); ++i) {
        timestamps.push_back(slots[i]);
        schedule.push_back(i < values.size() ? values[i] : 0.0);
    }
    return Json{{"chargepoint", {{"timestamps", timestamps}, {"schedule", schedule}}},
                {"heatpump", {{"timestamps", timestamps}, {"schedule", schedule}}}};
}

// Tests that use it set the bench clock to 10:05, five minutes into the first slot. The 96th slot
// is then 09:45 on 22 June.
const DateTime START = DateTime::local(2026, 6, 21, 10, 0);

} // namespace

// The PV peaks are summed and 0.1 is added, so 4 and 6 kWp give 10.1 and no system gives 0.1. A
// heating configuration switches the heat pump on. An unusable power (0 or negative) or an energy
// of 0 leaves the value the record already holds, 5 and 20 on a first run, and logs code 30 or 31.
TEST(PlenoptRequest, SeriesPvPeakAndHeatPumpFromSlotsAndConfiguration) {
    const struct {
        const char *name;
        Json pv;
        std::optional<HeatingConfiguration> heating;
        double p_max;
        bool is_on;
        Number hp_power;
        Number thermal_energy;
        std::vector<std::string> warnings; // texts of codes 30 and 31, in order
    } cases[] = {
        {"nothing configured", Json::array(), std::nullopt, 0.1, false, 5, 20, {}},
        {"PV of 4 and 6 kWp",
         Json::parse(R"([{"kwPeak": 4}, {"kwPeak": 6, "pvThingId": "{b}"}])"),
         std::nullopt,
         10.1,
         false,
         5,
         20,
         {}},
        {"heat pump",
         Json::array(),
         HeatingConfiguration{.maxElectricalPower = 8.0, .maxThermalEnergy = 6.0},
         0.1,
         true,
         8.0,
         6.0,
         {}},
        {"heat pump with 0 kW and 0 kWh",
         Json::array(),
         HeatingConfiguration{.maxElectricalPower = 0.0, .maxThermalEnergy = 0.0},
         0.1,
         true,
         5,
         20,
         {"Max electrical power retrieved from the hub is 0 kW. Using default value 5 kW instead.",
          "Max thermal energy retrieved from the hub is 0 kW. Using default value 20 kW instead."}},
        {"heat pump with a negative power",
         Json::array(),
         HeatingConfiguration{.maxElectricalPower = -2.0},
         0.1,
         true,
         5,
         5.0,
         {"Max electrical power retrieved from the hub is 0 kW. Using default value 5 kW instead."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlenoptBench b(cest(2026, 6, 21, 10, 5));
        b.ems.charging = false;
        b.take_period(START);
        b.set_pv(c.pv);
        b.plenopt->set_heating_conf(c.heating);
        // The capture starts after the configurations were handed over, so the warnings compared
        // are those of prepare_confs.
        LogCapture logs;
        b.plenopt->prepare_confs();

        const Json request = b.plenopt->opti_conf->get_json();
        EXPECT_EQ(keys_of(request), (std::vector<std::string>{"uuid", "ntp", "photovoltaic", "electric_demand",
                                                              "heatpump", "chargepoint"}));
        // The five parts must share one time axis, so each is compared with the client's own slot
        // texts.
        const auto slots = b.plenopt->slots_forecast();
        for (const char *part : {"ntp", "photovoltaic", "electric_demand", "heatpump", "chargepoint"})
            EXPECT_EQ(request[part]["timestamps"], Json(slots)) << part;
        EXPECT_EQ(request["ntp"]["electric_power_in"], Json(std::vector<int>(96, 40)));
        EXPECT_EQ(request["ntp"]["electric_power_out"], Json(std::vector<int>(96, 40)));
        EXPECT_EQ(request["ntp"]["price"], Json(std::vector<int>(96, 20)));
        EXPECT_EQ(request["heatpump"]["cop_forecast"], Json(std::vector<int>(96, 3)));
        EXPECT_EQ(request["heatpump"]["thermal_demand_forecast"], Json::array());
        EXPECT_DOUBLE_EQ(request["photovoltaic"]["p_max"].get<double>(), c.p_max);
        EXPECT_EQ(request["heatpump"]["is_on"], c.is_on);
        EXPECT_EQ(b.plenopt->hp_conf.electric_power_max, c.hp_power);
        EXPECT_EQ(b.plenopt->hp_conf.thermal_energy_max, c.thermal_energy);
        EXPECT_EQ(request["heatpump"]["soc"], 0.5);
        std::vector<std::string> warnings;
        for (const auto &r : logs.records)
            if (r.code == 30 || r.code == 31)
                warnings.push_back(r.message);
        EXPECT_EQ(warnings, c.warnings);
    }

    // The value named and kept is the one of the earlier run, not the record's default.
    PlenoptBench b(cest(2026, 6, 21, 10, 5));
    b.take_period(START);
    b.plenopt->set_heating_conf(HeatingConfiguration{.maxElectricalPower = 8.0});
    b.plenopt->prepare_confs();
    b.plenopt->set_heating_conf(HeatingConfiguration{.maxElectricalPower = 0.0});
    LogCapture logs;
    b.plenopt->prepare_confs();
    ASSERT_TRUE(logs.has_code(30));
    EXPECT_EQ(logs.with_code(30)[0].message,
              "Max electrical power retrieved from the hub is 0 kW. Using default value 8.0 kW instead.");
    // Compared as text, because 8 and 8.0 are equal as numbers: the kept value has to stay a real
    // number in the JSON.
    EXPECT_EQ(b.plenopt->opti_conf->get_json()["heatpump"]["electric_power_max"].dump(), "8.0");
}

// Half a kWh is added to the needed energy, so 12 is sent as 12.5 and 3 as 3.5, while 0 stays the
// integer 0. The end time falls on today's date if it is still ahead and on tomorrow's otherwise:
// at 23:20 an end of 23:00 becomes 23:00 on 22 June. A deadline before the second slot is moved to
// that slot, 10:10 to 10:15, with warning 32. With charging off the deadline is a far date in
// 2100.
TEST(PlenoptRequest, ChargePointPartFollowsTheChargingConfiguration) {
    const struct {
        const char *name;
        double now;
        DateTime start;
        bool charging;
        double energy_needed;
        const char *end_time;
        double sent_energy;
        bool sent_as_integer; // the JSON number is an integer (0), not a real (0.0)
        const char *finished_until;
        bool warned;
    } cases[] = {
        {"charging use case off", cest(2026, 6, 21, 22, 10), DateTime::local(2026, 6, 21, 22, 0), false, 12, "23:00:00",
         0, true, "2100-01-01T00:00:00+00:00", false},
        {"end time later today", cest(2026, 6, 21, 22, 10), DateTime::local(2026, 6, 21, 22, 0), true, 12, "23:00:00",
         12.5, false, "2026-06-21T23:00:00+00:00", false},
        {"end time passed today", cest(2026, 6, 21, 23, 20), DateTime::local(2026, 6, 21, 23, 15), true, 12, "23:00:00",
         12.5, false, "2026-06-22T23:00:00+00:00", false},
        {"no energy needed", cest(2026, 6, 21, 22, 10), DateTime::local(2026, 6, 21, 22, 0), true, 0, "23:00:00", 0,
         true, "2026-06-21T23:00:00+00:00", false},
        {"one-digit hour", cest(2026, 6, 21, 22, 10), DateTime::local(2026, 6, 21, 22, 0), true, 3, "7:30:00", 3.5,
         false, "2026-06-22T07:30:00+00:00", false},
        {"deadline before the second slot", cest(2026, 6, 21, 10, 5), DateTime::local(2026, 6, 21, 10, 0), true, 3,
         "10:10:00", 3.5, false, "2026-06-21T10:15:00+00:00", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlenoptBench b(c.now);
        b.ems.charging = c.charging;
        b.take_period(c.start);
        b.set_charging("endTime", c.end_time);
        // Set in both modes: with charging off the request must carry 0 for the powers and the
        // energy although the configuration offers values.
        b.config->cp_max_power = 11.04;
        b.config->cp_min_power = 4.14;
        b.config->charging_energy_needed = c.energy_needed;
        LogCapture logs;
        b.plenopt->prepare_confs();
        const Json cp = b.plenopt->opti_conf->get_json()["chargepoint"];
        EXPECT_EQ(keys_of(cp), (std::vector<std::string>{"uuid", "priority", "timestamps", "electric_power_max",
                                                         "electric_power_min", "energy_needed", "finished_until"}));
        EXPECT_EQ(cp["timestamps"].size(), 96u);
        EXPECT_EQ(cp["electric_power_max"].get<double>(), c.charging ? 11.04 : 0);
        EXPECT_EQ(cp["electric_power_min"].get<double>(), c.charging ? 4.14 : 0);
        EXPECT_EQ(cp["energy_needed"].get<double>(), c.sent_energy);
        // 0 and 0.0 compare equal once read as double, so the kind of the JSON number is checked
        // on its own.
        EXPECT_EQ(cp["energy_needed"].is_number_integer(), c.sent_as_integer);
        EXPECT_EQ(cp["finished_until"], c.finished_until);
        EXPECT_EQ(logs.has_code(32), c.warned);
    }
}

// The end time has to be three numeric parts that form a real time of day. A second slot is needed
// too, since it is the earliest deadline the request may name; with one slot even a valid 07:30:00
// fails.
TEST(PlenoptRequest, AnUnusableChargingSetUpIsAnError) {
    const struct {
        const char *name;
        const char *end_time;
        int slots;
        bool with_config;
    } cases[] = {
        {"two-part end time", "07:30", 96, true},
        {"four-part end time", "07:30:00:00", 96, true},
        {"minute not a number", "07:3x:00", 96, true},
        {"hour out of range", "25:00:00", 96, true},
        {"one slot", "07:30:00", 1, true},
        {"no configuration handler", "07:30:00", 96, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlenoptBench b(cest(2026, 6, 21, 10, 5));
        b.take_period(START, c.slots);
        b.set_charging("endTime", c.end_time);
        if (!c.with_config)
            b.plenopt->tervalon_config = nullptr;
        EXPECT_THROW(b.plenopt->prepare_confs(), Error);
        // No half-built request stays behind, so update_optimization would be refused afterwards,
        // as the next test shows for a client that has prepared nothing.
        EXPECT_FALSE(b.plenopt->opti_conf);
    }
}

TEST(PlenoptRequest, TheRequestGoesOutAsWrittenToItsDebugCopy) {
    PlenoptBench b(cest(2026, 6, 21, 10, 5));
    b.take_period(START);
    b.http->handler = PlenoptBench::services;
    // Nothing has been prepared yet, so the call is refused before it contacts the service: the
    // single post counted further down belongs to the second call.
    EXPECT_THROW(b.plenopt->update_optimization(), PreconditionError);
    b.plenopt->prepare_confs();
    LogCapture logs;
    b.plenopt->update_optimization();

    const auto posts = b.http->to("api/hems-pv/v1/sg-pv-optimized/");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].url, "http://127.0.0.1:1/api/hems-pv/v1/sg-pv-optimized/");
    // Compared as bytes, not as parsed JSON: the debug copy is the exact text of the body. The
    // next check ties that text to the request record.
    EXPECT_EQ(*posts[0].body, content_of(fs::path(b.state_dir()) / Plenopt::OPTI_PV_DATA_FILE));
    EXPECT_EQ(Json::parse(*posts[0].body), b.plenopt->opti_conf->get_json());
    EXPECT_EQ(content_of(fs::path(b.state_dir()) / Plenopt::OPTI_HEATDEMAND_DATA_FILE),
              b.plenopt->floor_heating_conf.to_dict().dump());
    EXPECT_EQ(content_of(fs::path(b.state_dir()) / Plenopt::OPTI_EDEMAND_DATA_FILE),
              b.plenopt->e_demand_conf.to_dict().dump());
    ASSERT_TRUE(b.plenopt->opti_out);
    EXPECT_EQ((*b.plenopt->opti_out)["chargepoint"]["schedule"][40], 11.04);
    EXPECT_TRUE(logs.contains("Updated optimization"));

    // A failed request leaves no answer, and the run still ends normally.
    b.http->handler = {};
    b.plenopt->prepare_confs(); // a new request uuid: not answered from the memo cache
    // Drops the message of the first run, which would otherwise satisfy the last check.
    logs.clear();
    b.plenopt->update_optimization();
    EXPECT_FALSE(b.plenopt->opti_out);
    EXPECT_TRUE(logs.contains("Updated optimization"));
}

// The current is the power divided by the phase count and 230 V: 6.9 kW on 3 phases gives 6900 /
// 690 = 10 A, and 2 kW on one phase 2000 / 230, about 8.7 A. Powers are limited to the span from 0
// to the range's top, so 20 kW counts as 11.04 kW and gives 16 A. A reported phase count of 0 is
// replaced by the largest the charge point offers.
TEST(PlenoptSchedules, ChargingCurrentsFromThePlannedPowers) {
    const struct {
        const char *name;
        int phases;                     // as the charge point reported it at the last evaluation
        std::optional<int> max_phases;  // the largest it offers
        double max_power_kw;            // the power range's top
        std::vector<double> powers_kw;  // the first slots' plan
        std::vector<double> currents_a; // expected, same slots
    } cases[] = {
        {"3 phases", 3, 3, 11.04, {6.9, 11, 4.14, 0}, {10.0, 15.942028985507244, 6.0, 0.0}},
        {"1 phase", 1, 3, 3.68, {2}, {8.695652173913043}},
        {"clamped to the power range", 3, 3, 11.04, {-1.5, 20}, {0.0, 16.0}},
        {"0 phases reported: all it offers", 0, 3, 11.04, {6.9}, {10.0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlenoptBench b(cest(2026, 6, 21, 10, 5));
        b.ems.max_phases = c.max_phases;
        b.take_period(START);
        b.config->cp_phase_count = c.phases;
        b.config->cp_max_power = c.max_power_kw;
        // The answer is built on the client's slots, so the period has to be taken before this.
        b.plenopt->opti_out = cp_answer(*b.plenopt, c.powers_kw);
        const CpSchedule schedule = b.plenopt->gen_cp_schedule();
        ASSERT_EQ(schedule.size(), 96u);
        // Compared exactly, so the schedule must hold the unrounded quotient, 15.942028985507244
        // and not 15.94.
        for (std::size_t i = 0; i < c.currents_a.size(); ++i) {
            EXPECT_EQ(schedule[i].first, b.plenopt->slots_forecast_dt[i]);
            EXPECT_EQ(schedule[i].second, c.currents_a[i]) << i;
        }
    }
}

// A pair is written as the slot's wall-clock time without an offset, a comma and the current with
// at least one decimal, so 10 A reads 10.0. The last line ends in CRLF too.
TEST(PlenoptSchedules, TheCsvCopyHasOneCrlfLinePerPair) {
    PlenoptBench b(cest(2024, 5, 1, 10, 20));
    b.take_period(DateTime::local(2024, 5, 1, 10, 15));
    b.config->cp_phase_count = 3;
    b.config->cp_max_power = 11.04;
    b.plenopt->opti_out = cp_answer(*b.plenopt, {6.9, 11});
    const CpSchedule schedule = b.plenopt->gen_cp_schedule();
    ASSERT_EQ(schedule.size(), 96u);
    EXPECT_EQ(schedule.front(), (std::pair<DateTime, double>{DateTime::local(2024, 5, 1, 10, 15), 10.0}));
    const std::string csv = content_of(fs::path(b.state_dir()) / Plenopt::CP_SCHEDULE_FILE);
    EXPECT_TRUE(csv.starts_with("2024-05-01 10:15:00,10.0\r\n2024-05-01 10:30:00,15.942028985507244\r\n"
                                "2024-05-01 10:45:00,0.0\r\n"))
        << csv;
    // The 96th slot lies 95 times 15 minutes, or 23 h 45 min, after 10:15, which is 10:00 on the
    // next day.
    EXPECT_TRUE(csv.ends_with("2024-05-02 10:00:00,0.0\r\n")) << csv;
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 96);

    // An empty plan: no pairs, an empty file.
    b.plenopt->opti_out = cp_answer(*b.plenopt, {}, 0);
    EXPECT_TRUE(b.plenopt->gen_cp_schedule().empty());
    EXPECT_EQ(content_of(fs::path(b.state_dir()) / Plenopt::CP_SCHEDULE_FILE), "");
}

TEST(PlenoptSchedules, NoChargingUseCaseNoScheduleAndNoFile) {
    PlenoptBench b(cest(2026, 6, 21, 10, 5));
    b.ems.charging = false;
    b.take_period(START);
    EXPECT_TRUE(b.plenopt->gen_cp_schedule().empty()); // no answer needed either
    // The bench names this directory without creating it, so its absence shows that nothing was
    // written.
    EXPECT_FALSE(fs::exists(b.state_dir()));
}

// Every case starts from a valid answer and spoils one aspect of it. The stamps at 09:45 on 21
// June and 10:00 on 22 June lie a quarter hour before the first slot and after the last. An excess
// such as 20 kW is merely clamped, as shown above, but 1e308 kW is refused; times 1000 it would
// exceed the largest double.
TEST(PlenoptSchedules, AnAnswerThatCannotBeFollowedIsAnError) {
    const struct {
        const char *name;
        std::function<void(PlenoptBench &)> spoil;
    } cases[] = {
        {"no answer", [](PlenoptBench &b) { b.plenopt->opti_out.reset(); }},
        {"no configuration handler", [](PlenoptBench &b) { b.plenopt->tervalon_config = nullptr; }},
        {"no phases at all",
         [](PlenoptBench &b) {
             // A count of 0 alone falls back on max_phases, so both have to go before there is
             // nothing to divide the power by.
             b.config->cp_phase_count = 0;
             b.ems.max_phases.reset();
         }},
        {"a time stamp before the period",
         [](PlenoptBench &b) { (*b.plenopt->opti_out)["chargepoint"]["timestamps"][0] = "2026-06-21T09:45:00+00:00"; }},
        {"a time stamp after the period",
         [](PlenoptBench &b) {
             (*b.plenopt->opti_out)["chargepoint"]["timestamps"][95] = "2026-06-22T10:00:00+00:00";
         }},
        {"a time stamp in another form",
         [](PlenoptBench &b) { (*b.plenopt->opti_out)["chargepoint"]["timestamps"][3] = "2026-06-21 10:45:00"; }},
        {"a value that is no number",
         [](PlenoptBench &b) { (*b.plenopt->opti_out)["chargepoint"]["schedule"][3] = "x"; }},
        {"no schedule", [](PlenoptBench &b) { (*b.plenopt->opti_out)["chargepoint"].erase("schedule"); }},
        // A plan is one value per slot of the period asked for, in its order, of a power a charge point can take.
        {"a plan of 4 slots", [](PlenoptBench &b) { b.plenopt->opti_out = cp_answer(*b.plenopt, {6.9}, 4); }},
        {"one value short", [](PlenoptBench &b) { (*b.plenopt->opti_out)["chargepoint"]["schedule"].erase(95); }},
        {"every time stamp 10 times",
         [](PlenoptBench &b) {
             Json &plan = (*b.plenopt->opti_out)["chargepoint"];
             Json timestamps = Json::array(), schedule = Json::array();
             // 96 stamps become 960 pairs. Both arrays keep the same length and the stamps stay
             // inside the period, so checking those two things alone would let this plan pass.
             for (const auto &t : plan["timestamps"])
                 for (int k = 0; k < 10; ++k) {
                     timestamps.push_back(t);
                     schedule.push_back(6.9);
                 }
             plan = Json{{"timestamps", timestamps}, {"schedule", schedule}};
         }},
        {"two slots swapped",
         [](PlenoptBench &b) {
             Json &timestamps = (*b.plenopt->opti_out)["chargepoint"]["timestamps"];
             // 12:30 and 12:45 change places. The set of stamps and the number of values stay
             // right; just the order is wrong.
             std::swap(timestamps[10], timestamps[11]);
         }},
        {"a power of 1e308 kW", [](PlenoptBench &b) { (*b.plenopt->opti_out)["chargepoint"]["schedule"][3] = 1e308; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PlenoptBench b(cest(2026, 6, 21, 10, 5));
        b.take_period(START);
        b.config->cp_phase_count = 3;
        b.config->cp_max_power = 11.04;
        b.plenopt->opti_out = cp_answer(*b.plenopt, {6.9});
        c.spoil(b);
        EXPECT_THROW(b.plenopt->gen_cp_schedule(), Error);
        // The plan has to be checked in full before writing starts: a fault in the last slot must
        // not leave a file with the slots before it.
        EXPECT_FALSE(fs::exists(fs::path(b.state_dir()) / Plenopt::CP_SCHEDULE_FILE));
    }
}

// A planned 0 becomes level 2, whole values from 1 to 4 stay as they are, and a fraction is cut
// off, so 3.7 gives 3.
TEST(PlenoptSchedules, SgReadyLevelsFromTheHeatPumpPlan) {
    PlenoptBench b(cest(2026, 6, 21, 10, 5));
    b.take_period(START);
    Json answer = cp_answer(*b.plenopt, {});
    answer["heatpump"]["schedule"] = Json::array({0, 1, 3, 4, 3.7});
    for (std::size_t i = 5; i < 96; ++i)
        answer["heatpump"]["schedule"].push_back(2);
    b.plenopt->opti_out = answer;
    std::vector<std::int64_t> levels;
    for (const auto &[slot, level] : b.plenopt->gen_sg_ready_schedule())
        levels.push_back(level);
    ASSERT_EQ(levels.size(), 96u);
    EXPECT_EQ(std::vector<std::int64_t>(levels.begin(), levels.begin() + 5),
              (std::vector<std::int64_t>{2, 1, 3, 4, 3}));
    EXPECT_TRUE(content_of(fs::path(b.state_dir()) / Plenopt::SG_READY_SCHEDULE_FILE)
                    .starts_with("2026-06-21 10:00:00,2\r\n2026-06-21 10:15:00,1\r\n2026-06-21 10:30:00,3\r\n"
                                 "2026-06-21 10:45:00,4\r\n2026-06-21 11:00:00,3\r\n"));
    // A level no heat pump has is no plan to follow.
    (*b.plenopt->opti_out)["heatpump"]["schedule"][7] = 9;
    EXPECT_THROW(b.plenopt->gen_sg_ready_schedule(), ValueError);
}

// ----- the state directory -----------------------------------------------------------------------------------------

namespace {

// One whole run with the services answering, then the charge point's schedule.
void run_once(PlenoptBench &b) {
    b.take_period(START);
    b.set_pv(Json::parse(R"([{"kwPeak": 9.8, "latitude": 48.1, "longitude": 11.6, "roofPitch": 30,
                              "alignment": 180}])"));
    b.config->cp_phase_count = 3;
    b.config->cp_max_power = 11.04;
    b.config->charging_energy_needed = 12;
    // Has to be set before update_all, which sends the requests. gen_cp_schedule comes last
    // because it needs the answer they bring.
    b.http->handler = PlenoptBench::services;
    b.plenopt->update_all();
    b.plenopt->gen_cp_schedule();
}

} // namespace

TEST(PlenoptStateDirectory, EveryFileOfARunIsInsideIt) {
    PlenoptBench b(cest(2026, 6, 21, 10, 5));
    run_once(b);
    // Looks at the parent directory as well: a file written beside the state directory would show
    // up here.
    EXPECT_EQ(names_in(b.root.path()), std::vector<std::string>{"state"});
    // The SG Ready schedule is absent because run_once does not ask for it; its name is checked
    // separately below.
    EXPECT_EQ(names_in(b.state_dir()),
              (std::vector<std::string>{"last_quellis_cp_schedule.csv", "last_quellis_opti_edemand_data.json",
                                        "last_quellis_opti_heatdemand_data.json", "last_quellis_opti_pv_data.json",
                                        "pv_forecast_cached_0.json"}));
    // The mask keeps the read, write and execute bits, so this demands exactly 0700: full rights
    // for the owner and none for others.
    EXPECT_EQ(fs::status(b.state_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Each is one the start knows as the daemon's own (its temporary files of a write cut short are removed then);
    // a name of another program is not.
    for (const auto &name : names_in(b.state_dir()))
        EXPECT_TRUE(Plenopt::is_state_file(name)) << name;
    EXPECT_TRUE(Plenopt::is_state_file(Plenopt::SG_READY_SCHEDULE_FILE));
    // Near misses: a cache name needs a number after the last underscore, and a known name with a
    // suffix added is a different file.
    for (const char *name : {".bashrc", "pv_forecast_cached_.json", "pv_forecast_cached_x.json",
                             "last_quellis_cp_schedule.csv.bak", "notes.json"})
        EXPECT_FALSE(Plenopt::is_state_file(name)) << name;
}

TEST(PlenoptStateDirectory, ASymlinkPlantedAtAFileNameIsNotFollowed) {
    PlenoptBench b(cest(2026, 6, 21, 10, 5));
    const fs::path victim = b.root / "victim";
    std::ofstream(victim) << "precious";
    // The directory has to exist before the client's first write, so that the links are in place
    // when the run starts.
    fs::create_directory(b.state_dir());
    for (const char *name : {Plenopt::OPTI_PV_DATA_FILE, Plenopt::CP_SCHEDULE_FILE, "pv_forecast_cached_0.json"})
        fs::create_symlink(victim, fs::path(b.state_dir()) / name);
    LogCapture logs;
    run_once(b);
    EXPECT_EQ(content_of(victim), "precious");
    // The names are no longer links: a write puts a file of its own in their place instead of
    // opening what they point to.
    for (const char *name : {Plenopt::OPTI_PV_DATA_FILE, Plenopt::CP_SCHEDULE_FILE, "pv_forecast_cached_0.json"})
        EXPECT_FALSE(fs::is_symlink(fs::path(b.state_dir()) / name)) << name;
    // The planted cache was not read: the forecast was fetched.
    EXPECT_TRUE(logs.has_code(33));
    EXPECT_EQ(b.http->to("/estimate/").size(), 1u);
}

// The run does not depend on its files: the request is still sent and answered, and each failed
// write costs one warning.
TEST(PlenoptStateDirectory, AnUnwritableDirectoryIsAWarningAndTheRunGoesOn) {
    const struct {
        const char *name;
        std::function<void(PlenoptBench &)> spoil;
        bool needs_non_root;
    } cases[] = {
        {"its place taken by a file", [](PlenoptBench &b) { std::ofstream(b.state_dir()) << "x"; }, false},
        {"read-only",
         [](PlenoptBench &b) {
             fs::create_directory(b.state_dir());
             fs::permissions(b.state_dir(), fs::perms::owner_read | fs::perms::owner_exec);
         },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_non_root && geteuid() == 0)
            continue; // root writes into a read-only directory
        PlenoptBench b(cest(2026, 6, 21, 10, 5));
        c.spoil(b);
        LogCapture logs;
        run_once(b);
        ASSERT_TRUE(b.plenopt->opti_out);
        EXPECT_EQ(b.http->to("sg-pv-optimized").size(), 1u);
        int write_warnings = 0;
        for (const auto &r : logs.records)
            write_warnings += r.level == Level::WARNING && r.message.starts_with("Could not write ");
        EXPECT_EQ(write_warnings, 5) << "three debug copies, the cache, the schedule";
        // In the first case the path is a plain file, hence the check. The read-only directory
        // gets its rights back while the bench still exists.
        if (fs::is_directory(b.state_dir()))
            fs::permissions(b.state_dir(), fs::perms::owner_all);
    }
}

} // namespace plenopt_request_test
} // namespace
