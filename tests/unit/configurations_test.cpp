/*
 * Checks how hub JSON becomes typed configuration records and goes back, along with the
 * enumerations and small calculations those records carry. A table of record kinds, each reduced
 * to three functions, runs the same default and round-trip checks over seven record types against
 * one map of expected texts. Later tests take single rules: null, wrong types, unknown members,
 * charging modes encoded in digits, units of power, the PV view and the priority lists of
 * EmsConfiguration. Unknown members warn once per process, so the tests that count those warnings
 * rely on member names of their own.
 */
#include "quellis/configurations.hpp"
#include "quellis/use_cases.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace configurations_test {

using namespace quellis;
using quellis::testing::LogCapture;

namespace {

// One row per record kind: its default record in hub form, and a reader from a hub entry written back.
struct RecordKind {
    const char *kind;
    std::function<Json()> default_hub_dict;
    std::function<Json(const Json &)> from_and_back;  // from_json, then to_hub_dict
    std::function<bool(const Json &)> equals_default; // from_json(entry) == a record built with no values
};

// Wraps a record type in functions of one signature, so that unlike types fit in one table. R
// needs a default constructor, from_json, to_hub_dict and ==. The name is kept as a pointer, so it
// must outlive the table, as a string literal does.
template <typename R> RecordKind kind_of(const char *name) {
    return RecordKind{
        name,
        [] { return R{}.to_hub_dict(); },
        [](const Json &j) { return R::from_json(j).to_hub_dict(); },
        [](const Json &j) { return R::from_json(j) == R{}; },
    };
}

// Built on the first call and kept for the life of the process. Each name here must also be a key
// of EXPECTED_DEFAULTS, because the tests look it up with at(), which throws for a missing key.
const std::vector<RecordKind> &record_kinds() {
    static const std::vector<RecordKind> kinds{
        kind_of<DevConfigPvSurplus>("DevConfigPvSurplus"),
        kind_of<ChargingConfiguration>("ChargingConfiguration"),
        kind_of<ChargingOptimizationConfiguration>("ChargingOptimizationConfiguration"),
        kind_of<BatteryConfiguration>("BatteryConfiguration"),
        kind_of<HeatingRodConfiguration>("HeatingRodConfiguration"),
        kind_of<SwitchConfiguration>("SwitchConfiguration"),
        kind_of<HeatingConfiguration>("HeatingConfiguration"),
    };
    return kinds;
}

// The defaults of every record, member names spelled as the hub spells them, in declaration order.
const std::map<std::string, std::string> EXPECTED_DEFAULTS{
    {"DevConfigPvSurplus",
     R"({"filterTimeConstant":600,"postSwitchTimeout":60,"pidKp":0.001,"pidKi":0.0,"pidKd":0.0,"pidSetpoint":0.0})"},
    {"ChargingConfiguration",
     R"({"optimizationEnabled":false,"carThingId":null,"endTime":"00:00:00","evChargerThingId":null,)"
     R"("targetPercentage":100,"optimizationMode":0,"uniqueIdentifier":"default_charging_unique_identifier",)"
     R"("controllableLocalSystem":false,"priceThreshold":0.0,"relativePriceEnabled":true,"desiredPhaseCount":3,)"
     R"("chargingSchedule":"","durationMinAfterTurnOn":0,"switchDelayPhase":0})"},
    {"ChargingOptimizationConfiguration",
     R"({"evChargerThingId":null,"reenableChargepoint":false,"p_value":0.0001,"i_value":0.0001,"d_value":0.0,)"
     R"("setpoint":0.0,"controllableLocalSystem":false})"},
    {"BatteryConfiguration",
     R"({"batteryThingId":null,"optimizationEnabled":false,"controllableLocalSystem":false,"priceThreshold":0.0,)"
     R"("relativePriceEnabled":false,"chargeOnce":false,"avoidZeroFeedInEnabled":false,"avoidZeroFeedInActive":false,)"
     R"("dischargePriceThreshold":0.0,"blockBatteryOnGridConsumption":0,"maxElectricalPower":0.0,)"
     R"("targetSocPvSurplus":[80],"batteryPowerMargin":100.0,"batteryPowerRateLimit":50.0,)"
     R"("fullymanagableBattery":false,"maxSoC":95,"minSoC":5,"taperSoC":10})"},
    {"HeatingRodConfiguration",
     R"({"heatingRodThingId":null,"optimizationEnabled":true,"maxElectricalPower":3.0,"controllableLocalSystem":false})"},
    {"SwitchConfiguration",
     R"({"switchThingId":null,"optimizationMode":"OptimizationModeNoControl","maxElectricalPower":0.0,)"
     R"("pvSurplusThreshold":500.0,"durationMinAfterTurnOn":900,"durationMaxTotal":14400,)"
     R"("controllableLocalSystem":false})"},
    {"HeatingConfiguration",
     R"({"heatPumpThingId":null,"optimizationEnabled":false,"maxElectricalPower":10.0,"maxThermalEnergy":5.0,)"
     R"("priceThreshold":0.3,"relativePriceEnabled":false,"houseType":"HouseTypeSince1984",)"
     R"("optimizationMode":"OptimizationModeOff","floorHeatingArea":100.0,"heatMeterThingId":null,)"
     R"("controllableLocalSystem":false,"meanSgr2":500.0,"meanSgr3":1500.0,"pvSurplusThreshold":1400.0,)"
     R"("durationMinAfterTurnOn":900,"durationMaxTotal":14400,"durationMinDwell":600})"},
};

// Returns the error text, or an empty string when f throws nothing. An exception that is not a
// TypeError passes through and fails the calling test.
template <typename F> std::string type_error_of(F &&f) {
    try {
        f();
    } catch (const TypeError &e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(Configurations, DefaultsAsInTheHubForm) {
    for (const auto &k : record_kinds()) {
        SCOPED_TRACE(k.kind);
        // dump() shows the order and int-vs-real of every member (0 and 0.0 differ).
        EXPECT_EQ(k.default_hub_dict().dump(), EXPECTED_DEFAULTS.at(k.kind));
        // An empty hub entry gives the same record as no values at all.
        EXPECT_TRUE(k.equals_default(Json::object()));
    }
}

TEST(Configurations, HubEntryRoundTripsThroughTheRecord) {
    for (const auto &k : record_kinds()) {
        SCOPED_TRACE(k.kind);
        // A full hub entry comes back unchanged, also with members in reverse order.
        Json full = Json::parse(EXPECTED_DEFAULTS.at(k.kind));
        EXPECT_EQ(k.from_and_back(full), full);
        Json reversed = Json::object();
        for (auto it = full.rbegin(); it != full.rend(); ++it)
            reversed[it.key()] = it.value();
        // Comparing dumps and not values brings member order in: the output must follow the
        // record's declaration order, not the order in which the hub sent the members.
        EXPECT_EQ(k.from_and_back(reversed).dump(), full.dump());
    }
}

TEST(Configurations, EntryLackingMembersKeepsDefaultsForExactlyThose) {
    ChargingConfiguration c = ChargingConfiguration::from_json(Json::parse(
        R"({"evChargerThingId": "{cp}", "optimizationMode": 3120, "priceThreshold": 12, "desiredPhaseCount": 0.0})"));
    // Starts from the defaults and changes only the four members in the entry, so == covers the
    // untouched ones as well, such as targetPercentage at 100.
    ChargingConfiguration expected;
    expected.evChargerThingId = "{cp}";
    expected.optimizationMode = 3120;
    expected.priceThreshold = 12.0; // an integer in a real field becomes a real
    expected.desiredPhaseCount = 0; // a whole real in an integer field becomes an integer
    EXPECT_EQ(c, expected);
    // The 0 from the entry replaces the default 3 and equals AutomaticPhaseSwitching, so a sent
    // zero is not taken for a missing value.
    EXPECT_EQ(c.desiredPhaseCount, PhaseMode::AutomaticPhaseSwitching);

    // Named and positional construction.
    EXPECT_EQ((HeatingRodConfiguration{"rod", false}),
              (HeatingRodConfiguration{.heatingRodThingId = "rod", .optimizationEnabled = false}));
}

TEST(Configurations, DefaultListsAreNotShared) {
    BatteryConfiguration a, b;
    // a now holds 80 and 90. Were the default list one shared object, b and the record read
    // afterwards would show the 90 too.
    a.targetSocPvSurplus.push_back(90);
    EXPECT_EQ(b.targetSocPvSurplus, std::vector<int>{80});
    EXPECT_EQ(BatteryConfiguration::from_json(Json::object()).targetSocPvSurplus, std::vector<int>{80});
}

TEST(Configurations, NullGivesNoneWhereReadersHandleItElseTheDefault) {
    LogCapture logs;
    // Five of these members can hold no value, so null becomes nullopt without a message. maxSoC
    // instead falls back to 95 and says so, which makes exactly one log record.
    Json entry = Json::parse(R"({"priceThreshold": null, "optimizationEnabled": null, "avoidZeroFeedInEnabled": null,
        "dischargePriceThreshold": null, "batteryThingId": null, "maxSoC": null})");
    BatteryConfiguration b = BatteryConfiguration::from_json(entry);
    EXPECT_EQ(b.priceThreshold, std::nullopt);
    EXPECT_EQ(b.optimizationEnabled, std::nullopt);
    EXPECT_EQ(b.avoidZeroFeedInEnabled, std::nullopt);
    EXPECT_EQ(b.dischargePriceThreshold, std::nullopt);
    EXPECT_EQ(b.batteryThingId, std::nullopt);
    EXPECT_EQ(b.maxSoC, 95);
    EXPECT_TRUE(logs.contains("BatteryConfiguration: member \"maxSoC\" is null; using the default 95"));
    EXPECT_EQ(logs.records.size(), 1u);

    EXPECT_EQ(HeatingConfiguration::from_json(Json::parse(R"({"durationMaxTotal": null})")).durationMaxTotal,
              std::nullopt);
    EXPECT_EQ(HeatingConfiguration::from_json(Json::parse(R"({"optimizationMode": null})")).optimizationMode,
              std::nullopt);
    EXPECT_EQ(HeatingConfiguration::from_json(Json::parse(R"({"priceThreshold": null})")).priceThreshold, std::nullopt);
    EXPECT_EQ(SwitchConfiguration::from_json(Json::parse(R"({"durationMaxTotal": null})")).durationMaxTotal,
              std::nullopt);
}

TEST(Configurations, ValueOfTheWrongTypeIsATypeErrorNamingTheField) {
    struct Case {
        // Held as a function so that the conversion runs inside type_error_of, where its exception
        // is caught, and not while the table is built.
        std::function<void()> build;
        const char *error;
    };
    // Conversions are strict where a value would change: 80.5 is refused for an integer field
    // though a whole 0.0 is accepted, and neither "31" nor 1 stands in for a number or a truth
    // value. The text names the record, the field and, in lists, the index: [80, "90"] fails at
    // [1].
    const Case cases[] = {
        {[] { ChargingConfiguration::from_json(Json::parse(R"({"optimizationMode": "31"})")); },
         "ChargingConfiguration.optimizationMode: expected an integer, got a string"},
        {[] { ChargingConfiguration::from_json(Json::parse(R"({"targetPercentage": 80.5})")); },
         "ChargingConfiguration.targetPercentage: expected an integer, got a real number"},
        {[] { BatteryConfiguration::from_json(Json::parse(R"({"targetSocPvSurplus": [80, "90"]})")); },
         "BatteryConfiguration.targetSocPvSurplus[1]: expected an integer, got a string"},
        {[] { HeatingConfiguration::from_json(Json::parse(R"({"optimizationEnabled": 1})")); },
         "HeatingConfiguration.optimizationEnabled: expected a truth value, got an integer"},
        {[] { SwitchConfiguration::from_json(Json::parse(R"({"optimizationMode": 2})")); },
         "SwitchConfiguration.optimizationMode: expected a string, got an integer"},
        {[] { DevConfigPvSurplus::from_json(Json::parse(R"([])")); },
         "DevConfigPvSurplus: expected an object, got a list"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(type_error_of(c.build), c.error);
}

// A member that the record does not declare (sent by a newer hub) is dropped, with one WARNING per record kind and
// member name in the process, instead of a TypeError.
TEST(Configurations, UnknownMemberIsIgnoredWithOneWarningPerKindAndMember) {
    // The capture must exist before the first conversion, since a warning is given once per
    // process. For the same reason no other test may read these member names with these record
    // kinds first, or the expected messages would already be spent.
    LogCapture logs;
    Json entry = Json::parse(R"({"heatPumpThingId": "hp", "newHubFieldA": 1, "newHubFieldB": {"x": 1}})");
    HeatingConfiguration h = HeatingConfiguration::from_json(entry);
    EXPECT_EQ(h, HeatingConfiguration{.heatPumpThingId = "hp"});
    HeatingConfiguration::from_json(entry); // the same kind and members again: no more warnings
    // The same member in another kind warns once more.
    SwitchConfiguration::from_json(Json::parse(R"({"newHubFieldA": true})"));
    SwitchConfiguration::from_json(Json::parse(R"({"newHubFieldA": false})"));

    std::vector<std::string> messages;
    for (const auto &r : logs.records) {
        EXPECT_EQ(r.level, Level::WARNING);
        EXPECT_EQ(r.name, "quellis.configurations");
        messages.push_back(r.message);
    }
    // Four conversions with six unknown members in total give three messages, one for each new
    // pair of kind and member, in the order first met.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "HeatingConfiguration: ignoring member \"newHubFieldA\" that this version does not know",
                            "HeatingConfiguration: ignoring member \"newHubFieldB\" that this version does not know",
                            "SwitchConfiguration: ignoring member \"newHubFieldA\" that this version does not know",
                        }));
}

TEST(Configurations, ChargingModeAndOptionDigits) {
    struct Case {
        int optimization_mode;
        int mode; // -1: ValueError
        std::array<int, 3> options;
    };
    // The number is read as decimal text: the first character is the mode, the next three are
    // options, filled up with 0. So 31234 gives mode 3 and options 1, 2, 3, with the 4 ignored,
    // and 2147483647 gives 2 and 1, 4, 7. For -312 the first character is the minus sign, so the
    // mode fails while the options are 3, 1, 2.
    const Case cases[] = {
        {0, 0, {0, 0, 0}},     {9, 9, {0, 0, 0}},       {3, 3, {0, 0, 0}},          {31, 3, {1, 0, 0}},
        {3100, 3, {1, 0, 0}},  {3120, 3, {1, 2, 0}},    {31234, 3, {1, 2, 3}},      {-3, -1, {3, 0, 0}},
        {-312, -1, {3, 1, 2}}, {-31234, -1, {3, 1, 2}}, {2147483647, 2, {1, 4, 7}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.optimization_mode);
        ChargingConfiguration cfg{.optimizationMode = c.optimization_mode};
        if (c.mode < 0)
            EXPECT_THROW((void)cfg.charging_mode(), ValueError);
        else
            EXPECT_EQ(cfg.charging_mode(), c.mode);
        // Checked for the failing modes too: reading the options does not depend on a valid mode.
        EXPECT_EQ(cfg.charging_options(), c.options);
    }
}

TEST(Configurations, EvChargingModeByNumberAndFromTheConfiguration) {
    struct Case {
        int optimization_mode;
        std::optional<EvChargingMode> mode; // none: ValueError
        const char *text;                   // of the mode, or the error's text
    };
    // The leading digit alone selects the mode, so 3100 means the same as 3 and 1000 the same as
    // 1. A leading digit that names no mode fails with that digit in the text (7000 reports 7),
    // whereas -312 fails on turning the minus sign into a number.
    const Case cases[] = {
        {0, EvChargingMode::NO_OPTIMIZATION, "EvChargingMode.NO_OPTIMIZATION"},
        {1, EvChargingMode::PV_OPTIMIZED, "EvChargingMode.PV_OPTIMIZED"},
        {2, EvChargingMode::PV_EXCESS, "EvChargingMode.PV_EXCESS"},
        {3, EvChargingMode::SIMPLE_PV_EXCESS, "EvChargingMode.SIMPLE_PV_EXCESS"},
        {4, EvChargingMode::DYN_PRICING, "EvChargingMode.DYN_PRICING"},
        {5, EvChargingMode::SCHEDULED, "EvChargingMode.SCHEDULED"},
        {9, EvChargingMode::UNSET, "EvChargingMode.UNSET"},
        {3100, EvChargingMode::SIMPLE_PV_EXCESS, "EvChargingMode.SIMPLE_PV_EXCESS"},
        {1000, EvChargingMode::PV_OPTIMIZED, "EvChargingMode.PV_OPTIMIZED"},
        {6, std::nullopt, "6 is not a valid EvChargingMode"},
        {7000, std::nullopt, "7 is not a valid EvChargingMode"},
        {8, std::nullopt, "8 is not a valid EvChargingMode"},
        {-312, std::nullopt, "invalid literal for int() with base 10: '-'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.optimization_mode);
        const ChargingConfiguration cfg{.optimizationMode = c.optimization_mode};
        if (c.mode) {
            EXPECT_EQ(cfg.ev_charging_mode(), *c.mode);
            EXPECT_EQ(ev_charging_mode_from_number(cfg.charging_mode()), *c.mode);
            EXPECT_EQ(to_text(*c.mode), c.text);
        } else {
            // A try block and not EXPECT_THROW, because the text is checked as well; without
            // ADD_FAILURE a call that throws nothing would pass unnoticed.
            try {
                (void)cfg.ev_charging_mode();
                ADD_FAILURE() << "no error";
            } catch (const ValueError &e) {
                EXPECT_STREQ(e.what(), c.text);
            }
        }
    }
    // Numbers that are no single digit name no mode either.
    for (int number : {-1, 10, 31})
        EXPECT_THROW(ev_charging_mode_from_number(number), ValueError) << number;
}

TEST(Configurations, MaxElectricalPowerInWattsPerRecord) {
    // The heating records give kW; the switch and the battery records already give W.
    using Watts = std::function<double(const Json &)>;
    // For the two heating records the result is the member times 1000, so 2.5 becomes 2500 and the
    // rod's default 3.0 becomes 3000. Switch and battery values come back as they are: 0.8 stays
    // 0.8, not 800.
    const Watts heating = [](const Json &e) { return HeatingConfiguration::from_json(e).max_electrical_power_w(); };
    const Watts rod = [](const Json &e) { return HeatingRodConfiguration::from_json(e).max_electrical_power_w(); };
    const Watts a_switch = [](const Json &e) { return SwitchConfiguration::from_json(e).max_electrical_power_w(); };
    const Watts battery = [](const Json &e) { return BatteryConfiguration::from_json(e).max_electrical_power_w(); };
    struct Case {
        const char *what;
        const Watts &watts;
        Json entry;
        double expected;
    };
    const Case cases[] = {
        {"heating, default", heating, Json::object(), 10000.0},
        {"heating", heating, Json{{"maxElectricalPower", 2.5}}, 2500.0},
        {"heating rod, default", rod, Json::object(), 3000.0},
        {"heating rod", rod, Json{{"maxElectricalPower", 0.75}}, 750.0},
        {"switch, default", a_switch, Json::object(), 0.0},
        {"switch", a_switch, Json{{"maxElectricalPower", 0.8}}, 0.8},
        {"battery, default", battery, Json::object(), 0.0},
        {"battery", battery, Json{{"maxElectricalPower", 5000.0}}, 5000.0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.watts(c.entry), c.expected) << c.what;
}

TEST(Configurations, PvConfigViewReadsTypedMembersWithNoneForWhatIsMissing) {
    struct Case {
        const char *what;
        Json entry;
        // True when pvThingId is absent or null. A value of the wrong kind, such as 5, still
        // counts as naming something, although thing_id then has nothing to give.
        bool names_no_thing;
        std::optional<std::string> thing_id;
        // The plain text for a string and the JSON text otherwise, so 5 gives "5" and both absence
        // and null give "null".
        std::string thing_id_text;
        // peak_w is kw_peak times 1000, and both are empty unless the member is a number; the
        // string "8" is not converted.
        std::optional<double> kw_peak, peak_w;
        // Passed on without a type check: "yes" comes through as it is. An absent member gives
        // nullopt, a null one a Json null, so the two stay distinct.
        std::optional<Json> cls;
    };
    // Unlike from_json, the view accepts wrong types: even a list in place of an object yields the
    // same results as an empty entry instead of a TypeError.
    const Case cases[] = {
        {"complete", Json{{"pvThingId", "pv-1"}, {"kwPeak", 9.8}, {"controllableLocalSystem", true}}, false, "pv-1",
         "pv-1", 9.8, 9800.0, Json(true)},
        {"integer peak", Json{{"pvThingId", "pv-1"}, {"kwPeak", 6}}, false, "pv-1", "pv-1", 6.0, 6000.0, std::nullopt},
        {"empty entry", Json::object(), true, std::nullopt, "null", std::nullopt, std::nullopt, std::nullopt},
        {"null members", Json{{"pvThingId", nullptr}, {"kwPeak", nullptr}, {"controllableLocalSystem", nullptr}}, true,
         std::nullopt, "null", std::nullopt, std::nullopt, Json(nullptr)},
        {"members of other kinds", Json{{"pvThingId", 5}, {"kwPeak", "8"}, {"controllableLocalSystem", "yes"}}, false,
         std::nullopt, "5", std::nullopt, std::nullopt, Json("yes")},
        {"not an object", Json::array({1, 2}), true, std::nullopt, "null", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const PvConfigView view(c.entry);
        // Compares addresses: the view refers to the caller's entry and makes no copy, so the
        // entry must live at least as long as the view.
        EXPECT_EQ(&view.json(), &c.entry);
        EXPECT_EQ(view.names_no_thing(), c.names_no_thing);
        EXPECT_EQ(view.thing_id(), c.thing_id);
        EXPECT_EQ(view.thing_id_text(), c.thing_id_text);
        EXPECT_EQ(view.kw_peak(), c.kw_peak);
        EXPECT_EQ(view.peak_power_w(), c.peak_w);
        EXPECT_EQ(view.controllable_local_system(), c.cls);
    }
}

TEST(Configurations, OptimizationModeLooksUpByTextOnly) {
    const std::pair<const char *, OptimizationMode> texts[] = {
        {"OptimizationModePvSurplus", OptimizationMode::PV_SURPLUS},
        {"OptimizationModeManualOn", OptimizationMode::MANUAL_ON},
        {"OptimizationModeManualOff", OptimizationMode::MANUAL_OFF},
        {"OptimizationModeNoControl", OptimizationMode::NO_CONTROL},
    };
    for (const auto &[text, mode] : texts) {
        EXPECT_EQ(optimization_mode_from_text(text), mode);
        EXPECT_EQ(to_text(mode), text);
        EXPECT_EQ(SwitchConfiguration::from_json(Json{{"optimizationMode", text}}).optimizationMode, mode);
    }
    // The heat pump's spelling ("PV") is not a switch mode, nor is any other text.
    for (const char *bad : {"OptimizationModePVSurplus", "", "NO_CONTROL"}) {
        // Matching is exact, letter case included, and the enumerator's name NO_CONTROL does not
        // count as its text. The value has the right type but an unknown content, hence ValueError
        // and not the TypeError given for a number.
        EXPECT_THROW(optimization_mode_from_text(bad), ValueError) << bad;
        EXPECT_THROW(SwitchConfiguration::from_json(Json{{"optimizationMode", bad}}), ValueError) << bad;
    }
    try {
        optimization_mode_from_text("OptimizationModePVSurplus");
    } catch (const ValueError &e) {
        EXPECT_STREQ(e.what(), "'OptimizationModePVSurplus' is not a valid OptimizationMode");
    }
    // The text uses Python's notation, None and False included, and lists the fields in the order
    // of the hub form.
    EXPECT_EQ(json_convert::repr(SwitchConfiguration{}),
              "SwitchConfiguration(switchThingId=None, optimizationMode=<OptimizationMode.NO_CONTROL: "
              "'OptimizationModeNoControl'>, maxElectricalPower=0.0, pvSurplusThreshold=500.0, "
              "durationMinAfterTurnOn=900, durationMaxTotal=14400, controllableLocalSystem=False)");
}

TEST(Configurations, IntegerEnumerationsCompareWithNumbers) {
    EXPECT_TRUE(PhaseMode::StayIn3Phases == 3);
    EXPECT_TRUE(1 == PhaseMode::StayIn1Phase);
    EXPECT_FALSE(PhaseMode::AutomaticPhaseSwitching == 3);
    EXPECT_TRUE(BlockBatteryOnGridConsumption::NoBlocking == 0);

    using B = BlockBatteryOnGridConsumption;
    // 0 to 7 are all combinations of the three flags with values 1, 2 and 4. For 5 the checks
    // expect EVCharger (5 & 1) and HeatingRod (5 & 4) but not HeatPump (5 & 2 is 0).
    for (int value = 0; value <= 7; ++value) {
        B flags = BatteryConfiguration::from_json(Json{{"blockBatteryOnGridConsumption", value}})
                      .blockBatteryOnGridConsumption;
        EXPECT_TRUE(flags == value);
        EXPECT_EQ(has_flag(flags, B::EVCharger), (value & 1) != 0) << value;
        EXPECT_EQ(has_flag(flags, B::HeatPump), (value & 2) != 0) << value;
        EXPECT_EQ(has_flag(flags, B::HeatingRod), (value & 4) != 0) << value;
    }
    // Joining flags gives the enumeration type again, so the result can be compared or printed
    // like a single flag; 1 | 4 is 5.
    EXPECT_TRUE((B::EVCharger | B::HeatingRod) == 5);
    EXPECT_EQ(json_convert::repr(B::EVCharger | B::HeatPump), "<BlockBatteryOnGridConsumption.EVCharger|HeatPump: 3>");
}

TEST(Configurations, HemsUseCaseTexts) {
    // The rows stand in the order that all_hems_use_cases() must return, since the loop compares
    // by index. A new use case needs its row at the same position.
    const std::pair<HemsUseCase, const char *> texts[] = {
        {HemsUseCase::BlackoutProtection, "HemsUseCaseBlackoutProtection"},
        {HemsUseCase::Heating, "HemsUseCaseHeating"},
        {HemsUseCase::Charging, "HemsUseCaseCharging"},
        {HemsUseCase::Pv, "HemsUseCasePv"},
        {HemsUseCase::Battery, "HemsUseCaseBattery"},
        {HemsUseCase::HeatingRod, "HemsUseCaseHeatingRod"},
        {HemsUseCase::Switch, "HemsUseCaseSwitch"},
        {HemsUseCase::DynamicEPricing, "HemsUseCaseDynamicEPricing"},
        {HemsUseCase::HemsUseCaseWashingMachine, "HemsUseCaseWashingMachine"},
        {HemsUseCase::AvoidZeroCompensation, "HemsUseCaseAvoidZeroCompensation"},
    };
    // ASSERT and not EXPECT, because with unequal counts the loop below could read past the end of
    // the returned list.
    ASSERT_EQ(all_hems_use_cases().size(), std::size(texts));
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        EXPECT_EQ(all_hems_use_cases()[i], texts[i].first);
        EXPECT_EQ(to_text(texts[i].first), texts[i].second);
    }
    // Enabled use cases are given as texts, and a difference in letter case is enough to miss:
    // "hemsusecasepv" does not enable Pv.
    const std::vector<std::string> enabled{"HemsUseCasePv", "HemsUseCaseDynamicEPricing"};
    EXPECT_TRUE(use_case_enabled(enabled, HemsUseCase::Pv));
    EXPECT_TRUE(use_case_enabled(enabled, HemsUseCase::DynamicEPricing));
    EXPECT_FALSE(use_case_enabled(enabled, HemsUseCase::HemsUseCaseWashingMachine));
    EXPECT_FALSE(use_case_enabled({"hemsusecasepv"}, HemsUseCase::Pv));
}

TEST(EmsConfiguration, EmptyHubObjectGivesFourEmptyListsInHubOrder) {
    EmsConfiguration c = EmsConfiguration::from_hub_data(Json::object());
    EXPECT_EQ(c, EmsConfiguration{});
    EXPECT_EQ(c.to_hub_dict().dump(),
              R"({"pvSurplusPriolist":[],"defaultPvSurplusPriolist":[],"limitPriolist":[],"defaultLimitPriolist":[]})");
}

TEST(EmsConfiguration, ToHubDictReproducesTheHubLists) {
    LogCapture logs;
    // The lists stand in another order than to_hub_dict writes them, and lastChanged belongs to
    // none of them, so the output shows both the reordering and the dropping of foreign members.
    Json hub = Json::parse(R"({
        "lastChanged": 12345,
        "defaultLimitPriolist": ["d1"],
        "pvSurplusPriolist": [{"thingId": "a", "locked": true}, {"thingId": "b"}],
        "defaultPvSurplusPriolist": [{"locked": false, "thingId": "c"}],
        "limitPriolist": ["l1", "l2"]})");
    EmsConfiguration c = EmsConfiguration::from_hub_data(hub);
    EXPECT_EQ(c.pv_surplus_priolist, (std::vector<PriolistEntry>{{"a", true}, {"b", false}}));
    EXPECT_EQ(c.default_pv_surplus_priolist, (std::vector<PriolistEntry>{PriolistEntry{"c"}}));
    EXPECT_EQ(c.limit_priolist, (std::vector<std::string>{"l1", "l2"}));
    EXPECT_EQ(c.default_limit_priolist, (std::vector<std::string>{"d1"}));
    // Members in the hub's order for this record, entries with "thingId" then "locked" (false where absent).
    EXPECT_EQ(c.to_hub_dict().dump(),
              R"({"pvSurplusPriolist":[{"thingId":"a","locked":true},{"thingId":"b","locked":false}],)"
              R"("defaultPvSurplusPriolist":[{"thingId":"c","locked":false}],"limitPriolist":["l1","l2"],)"
              R"("defaultLimitPriolist":["d1"]})");
    EXPECT_EQ(EmsConfiguration::from_hub_data(c.to_hub_dict()), c);
    EXPECT_TRUE(logs.records.empty()); // other members of the hub's object are not ours: no warning
}

TEST(EmsConfiguration, MalformedListsAreTypeErrors) {
    // An absent list is accepted, but a list that is present must be right: not null, not an
    // object, priority entries as objects with a thingId, and limit entries as strings. One bad
    // element makes the whole call fail.
    const char *cases[] = {
        R"({"pvSurplusPriolist": null})",
        R"({"limitPriolist": null})",
        R"({"pvSurplusPriolist": ["a"]})",
        R"({"defaultPvSurplusPriolist": [{"locked": true}]})",
        R"({"pvSurplusPriolist": {"thingId": "a"}})",
        R"({"limitPriolist": [1]})",
    };
    for (const char *c : cases)
        EXPECT_THROW(EmsConfiguration::from_hub_data(Json::parse(c)), TypeError) << c;
}

TEST(EmsConfiguration, PriolistEntryWithExtraMemberWarnsOnce) {
    LogCapture logs;
    // The two entries differ in the member's value, yet one warning follows, as it is counted by
    // kind and member name. The entries themselves are kept, with locked false.
    Json hub = Json::parse(R"({"pvSurplusPriolist": [{"thingId": "a", "prioNewMember": 1},
                                                     {"thingId": "b", "prioNewMember": 2}]})");
    EXPECT_EQ(EmsConfiguration::from_hub_data(hub).pv_surplus_priolist,
              (std::vector<PriolistEntry>{PriolistEntry{"a"}, PriolistEntry{"b"}}));
    ASSERT_EQ(logs.records.size(), 1u);
    EXPECT_EQ(logs.records[0].message,
              "PriolistEntry: ignoring member \"prioNewMember\" that this version does not know");
}

} // namespace configurations_test
} // namespace
