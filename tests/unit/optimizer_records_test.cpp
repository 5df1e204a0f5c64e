/*
 * Checks the records a request to the optimizer is put together from, mostly by comparing the JSON
 * text they write, since member order and the difference between 5 and 5.0 show there. NtpConf,
 * PVConf, ElectricDemandConf, HeatpumpConf and CpConf are filled on their own and then handed to
 * PVOptConf, whose get_json writes them as one request. They have to outlive that request object.
 * The rest covers the uuids, the checks on floor area and house type, and what PVConf works out
 * from its forecast and timestamps.
 */
#include "quellis/optimizer/request_records.hpp"

#include "quellis/errors.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

namespace {
namespace optimizer_records_test {

using namespace quellis;
using namespace quellis::optimizer;
using quellis::testing::LogCapture;

namespace {

// The JSON text with every uuid value replaced by "U", so that member order and the integer/real kind of every
// number can be compared as text.
std::string shape(const Json &value) {
    // Matches the compact form dump writes, without a space after the colon. A uuid of another
    // length or with capital letters is not replaced and so fails the comparison.
    static const std::regex UUID_VALUE(R"("uuid":"[0-9a-f-]{36}")");
    return std::regex_replace(value.dump(), UUID_VALUE, R"("uuid":"U")");
}

} // namespace

// The expected texts are compared byte by byte, so a member moved, added or changed from 12.0 to
// 12 fails here. ElectricDemandConf has two forms: to_json writes "start", null when unset, and
// to_dict leaves it out.
TEST(OptimizerRecords, FreshRecordsWriteTheirMembersInOrderWithIntegersAndRealsApart) {
    const HouseConf house;
    const struct {
        const char *record;
        std::function<Json()> json;
        const char *expected;
    } cases[] = {
        {"NtpConf", [] { return NtpConf{}.to_json(); },
         R"({"uuid":"U","priority":1,"timestamps":[],"electric_power_in":[],"electric_power_out":[],"price":[]})"},
        {"CpConf", [] { return CpConf{}.to_json(); },
         R"({"uuid":"U","priority":1,"timestamps":[],"electric_power_max":0,"electric_power_min":0,)"
         R"("energy_needed":0,"finished_until":"2100-01-01T00:00:00+00:00"})"},
        {"PVConf", [] { return PVConf{}.to_json(); },
         R"({"uuid":"U","priority":1,"p_max":10,"timestamps":[],"forecast":[]})"},
        {"PVForecastConf", [] { return PVForecastConf{}.to_json(); },
         R"({"uuid":"U","longitude":12.0,"latitude":49.0,"altitude":500,"azimuth":0,"tilt":45,)"
         R"("start":"2021-09-01 00:00:00+00:00","end":"2021-09-05 00:00:00+00:00","freq":"00:15:00"})"},
        {"HeatpumpConf", [] { return HeatpumpConf{}.to_json(); },
         R"({"uuid":"U","priority":1,"timestamps":[],"is_on":false,"electric_power_max":5,"soc":0.5,)"
         R"("thermal_energy_max":20,"thermal_demand_forecast":[],"cop_forecast":[]})"},
        {"HouseConf", [] { return HouseConf{}.to_json(); },
         R"({"uuid":"U","choices":["Passive","LowEnergy","EnEV2016","Before1949","Since1949","Since1969",)"
         R"("Since1979","Since1984"],"house_type":"Since1984"})"},
        {"ElectricDemandConf (request part)", [] { return ElectricDemandConf{}.to_json(); },
         R"({"uuid":"U","priority":1,"annual_demand":5000,"timestamps":[],"start":null,"forecast":[]})"},
        {"ElectricDemandConf::to_dict (demand request body)", [] { return ElectricDemandConf{}.to_dict(); },
         R"({"uuid":"U","priority":1,"annual_demand":5000,"timestamps":[],"forecast":[]})"},
        {"FloorHeatingConf::to_dict", [&] { return FloorHeatingConf{house}.to_dict(); },
         R"({"house_type":"Since1984","area":100,"temperature_past":{},"temperature_forecast":{}})"},
        {"PVOptConf::get_json",
         [] {
             // The parts are named variables because PVOptConf refers to them and does not copy
             // them: they must still exist when get_json runs.
             NtpConf ntp;
             PVConf pv;
             ElectricDemandConf demand;
             HeatpumpConf hp;
             CpConf cp;
             return PVOptConf(ntp, pv, demand, hp, cp).get_json();
         },
         R"({"uuid":"U",)"
         R"("ntp":{"uuid":"U","priority":1,"timestamps":[],"electric_power_in":[],"electric_power_out":[],"price":[]},)"
         R"("photovoltaic":{"uuid":"U","priority":1,"p_max":10,"timestamps":[],"forecast":[]},)"
         R"("electric_demand":{"uuid":"U","priority":1,"annual_demand":5000,"timestamps":[],"start":null,"forecast":[]},)"
         R"("heatpump":{"uuid":"U","priority":1,"timestamps":[],"is_on":false,"electric_power_max":5,"soc":0.5,)"
         R"("thermal_energy_max":20,"thermal_demand_forecast":[],"cop_forecast":[]},)"
         R"("chargepoint":{"uuid":"U","priority":1,"timestamps":[],"electric_power_max":0,"electric_power_min":0,)"
         R"("energy_needed":0,"finished_until":"2100-01-01T00:00:00+00:00"}})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shape(c.json()), c.expected) << c.record;
}

// Whole numbers given as integers are written without a point and reals with one, even when they
// are whole: 2.0 stays "2.0" next to a 0 that stays "0" in the same list.
TEST(OptimizerRecords, FilledNumbersKeepTheKindTheyWereGiven) {
    NtpConf ntp;
    ntp.timestamps = {"2026-01-15T13:15:00+00:00"};
    // One slot of 40, given as an integer and expected back as [40].
    ntp.electric_power_in = repeated(40, 1);
    ntp.price = to_numbers({20.5});
    PVConf pv;
    // The sum is a real, so the integer 10 that p_max starts with gives way to a number written as
    // 10.1.
    pv.p_max = 4.0 + 6.0 + 0.1;
    pv.forecast = {0, 1.5, 2.0};
    CpConf cp;
    cp.energy_needed = 12.5;
    cp.electric_power_max = 11; // whole kW from an integer stays an integer
    HeatpumpConf hp;
    ElectricDemandConf demand(4200.0);
    PVOptConf request(ntp, pv, demand, hp, cp);
    const Json j = request.get_json();

    EXPECT_EQ(j["ntp"]["electric_power_in"].dump(), "[40]");
    EXPECT_EQ(j["ntp"]["price"].dump(), "[20.5]");
    EXPECT_EQ(j["photovoltaic"]["p_max"].dump(), "10.1");
    EXPECT_EQ(j["photovoltaic"]["forecast"].dump(), "[0,1.5,2.0]");
    EXPECT_EQ(j["chargepoint"]["energy_needed"].dump(), "12.5");
    EXPECT_EQ(j["chargepoint"]["electric_power_max"].dump(), "11");
    EXPECT_EQ(j["electric_demand"]["annual_demand"].dump(), "4200.0");
    // The request refers to its parts: a later change shows in the next get_json.
    cp.finished_until = "2026-01-16T07:00:00+00:00";
    EXPECT_EQ(request.get_json()["chargepoint"]["finished_until"], "2026-01-16T07:00:00+00:00");
    // Number compares the kind as well as the value, so the EXPECT_EQ checks on Number in the
    // tests below also tell 100 from 100.0.
    EXPECT_NE(Number(5), Number(5.0));
}

TEST(OptimizerRecords, EveryRecordDrawsItsOwnVersion4Uuid) {
    // The third group starts with the version digit 4, and the fourth with 8, 9, a or b, which
    // marks the standard variant.
    static const std::regex V4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
    NtpConf ntp;
    PVConf pv;
    ElectricDemandConf demand;
    HeatpumpConf hp;
    CpConf cp;
    PVOptConf first(ntp, pv, demand, hp, cp), second(ntp, pv, demand, hp, cp);
    const std::vector<std::string> uuids = {ntp.uuid,    pv.uuid,          demand.uuid,
                                            hp.uuid,     cp.uuid,          first.uuid,
                                            second.uuid, HouseConf{}.uuid, PVForecastConf{}.uuid};
    for (const auto &u : uuids)
        EXPECT_TRUE(std::regex_match(u, V4)) << u;
    // A set drops duplicates, so equal sizes mean that all the uuids differ, the two requests'
    // included.
    EXPECT_EQ(std::set<std::string>(uuids.begin(), uuids.end()).size(), uuids.size());
    // Two requests of the same parts: their own uuids differ, the parts' are the same.
    EXPECT_EQ(first.get_json()["ntp"]["uuid"], second.get_json()["ntp"]["uuid"]);
    EXPECT_EQ(first.get_json()["chargepoint"]["uuid"], cp.uuid);
}

// to_dict drops "start" from the body it returns, not from the record: the member is still set
// afterwards and to_json still writes it.
TEST(OptimizerRecords, DemandToDictLeavesStartOutAndOnTheRecord) {
    ElectricDemandConf demand;
    demand.start = "2026-01-15T13:15:00+00:00";
    demand.set_slots({"2026-01-15T13:15:00+00:00"});
    demand.forecast = {0.3, 0.25};
    const Json body = demand.to_dict();
    EXPECT_FALSE(body.contains("start"));
    EXPECT_EQ(body["timestamps"].size(), 1u);
    EXPECT_EQ(body["forecast"].dump(), "[0.3,0.25]");
    EXPECT_EQ(demand.start, "2026-01-15T13:15:00+00:00");
    EXPECT_EQ(demand.to_json()["start"], "2026-01-15T13:15:00+00:00");
}

// Zero counts as zero in any form: 0, 0.0 and -0.0 are all replaced by the integer 100 and warned
// about with code 29. Nothing else is adjusted, so -5 is stored as it is and without a warning.
TEST(OptimizerRecords, FloorHeatingAreaOfZeroBecomesHundredWithWarning29) {
    const struct {
        Number area;
        Number stored;
        bool warned;
    } cases[] = {
        {0, 100, true}, {0.0, 100, true}, {-0.0, 100, true}, {1, 1, false}, {-5, -5, false}, {140.0, 140.0, false},
    };
    const HouseConf house;
    for (const auto &c : cases) {
        FloorHeatingConf floor(house);
        // Set up after the record is built and anew for each case, so it holds just what set_area
        // logs.
        LogCapture logs;
        floor.set_area(c.area);
        EXPECT_EQ(floor.area, c.stored) << c.area;
        ASSERT_EQ(logs.with_code(29).size(), c.warned ? 1u : 0u) << c.area;
        if (c.warned) {
            EXPECT_EQ(logs.records[0].name, "quellis.optimizer");
            EXPECT_EQ(logs.records[0].level, Level::WARNING);
            EXPECT_EQ(logs.records[0].message,
                      "Cannot set floor heating area to 0 m². Using a default of 100 m² instead.");
        }
    }
}

// The name has to match exactly, capitals included: "since1984" is refused although "Since1984" is
// a choice. A refused set_type leaves the earlier type in place.
TEST(OptimizerRecords, HouseTypeMustBeOneOfTheChoices) {
    EXPECT_EQ(HouseConf("Since1969").house_type, "Since1969");
    EXPECT_THROW(HouseConf("HouseTypeSince1984"), ValueError);
    HouseConf house("Passive");
    EXPECT_THROW(house.set_type("since1984"), ValueError);
    EXPECT_EQ(house.house_type, "Passive");
    // The floor-heating record takes the type it was built with.
    FloorHeatingConf floor(house);
    house.set_type("EnEV2016");
    EXPECT_EQ(floor.house_type, "Passive");
}

// The result is the first slot above zero whose next slot is zero: {0, 1.2, 3.4, 0, 0} gives 2,
// and {1, 0, 2, 0} gives 0 although a later slot fits too. There is no threshold, so 0.0001 still
// counts as positive, and -0.0 counts as zero. A forecast that is empty or does not fall back to
// zero has no index.
TEST(OptimizerRecords, SunsetIndexIsTheLastPositiveSlotBeforeAnExactZero) {
    const struct {
        Numbers forecast;
        std::optional<std::size_t> index;
    } cases[] = {
        {{}, std::nullopt},           {{1.5}, std::nullopt}, {{0, 0, 0}, std::nullopt}, {{0, 1, 2}, std::nullopt},
        {{0, 1.2, 3.4, 0, 0}, 2},     {{1, 0, 2, 0}, 0},     {{0, 1, 0, 2}, 1},         {{0, 0.001, 0}, 1},
        {{0.0, 2.0, 0.0001, 0.0}, 2}, {{3, -0.0}, 0},
    };
    for (const auto &c : cases) {
        PVConf pv;
        pv.forecast = c.forecast;
        EXPECT_EQ(pv.get_sunset_index(), c.index) << ::testing::PrintToString(c.forecast);
    }
}

// The offset in the text is not applied: 01:45+00:00 becomes 01:45 local time, whatever the zone.
TEST(OptimizerRecords, PvTimestampsReadBackAsLocalDateTimes) {
    PVConf pv;
    pv.timestamps = {"2024-03-31T01:45:00+00:00", "2024-03-31T02:00:00+00:00"};
    EXPECT_EQ(pv.get_timestamps_local(),
              (std::vector<DateTime>{DateTime::local(2024, 3, 31, 1, 45), DateTime::local(2024, 3, 31, 2, 0)}));
    // With a space in place of the T and no offset, this text is refused, and one such entry fails
    // the whole call although the two before it can be read.
    pv.timestamps.push_back("2024-03-31 02:15:00");
    EXPECT_THROW(pv.get_timestamps_local(), ValueError);
}

} // namespace optimizer_records_test
} // namespace
