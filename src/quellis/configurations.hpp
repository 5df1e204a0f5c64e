#pragma once
// The household's configuration records as the hub holds them, and the small enumerations that give meaning
// to some of their values.
//
// Each record is a plain aggregate: build it with no values (all defaults), by position, or by name
// (`ChargingConfiguration{.optimizationMode = 3120}`). Field names are the hub's member names (camelCase,
// `p_value` ... as the hub spells them), except in EmsConfiguration. Records compare equal field by field; the
// configuration handler detects changes with that equality.
//
// From the hub: `X::from_json(entry)` takes one JSON object of a hub configuration list. Members that the entry
// lacks keep the defaults below. A member that the record does not declare is dropped with one WARNING per record
// kind and member name in the process, so that a hub that adds a field cannot stop the daemon. A value of the
// wrong type is a TypeError naming the field. JSON null gives none where the field is std::optional (the readers
// of those fields handle none); for any other field null keeps the default, with one WARNING per kind and member.
// `to_hub_dict()` writes a record back in the hub's form, members in declaration order.
#include "quellis/platform/json.hpp"
#include "quellis/platform/json_convert.hpp"
#include "quellis/units.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellis {

// ---------------------------------------------------------------------------------------------------------------
// Enumerations

// The charge point's phase mode, the values of ChargingConfiguration::desiredPhaseCount. There is no 2.
// Compares equal to plain integers: PhaseMode::StayIn3Phases == 3.
enum class PhaseMode : int {
    AutomaticPhaseSwitching = 0,
    StayIn1Phase = 1,
    StayIn3Phases = 3,
};
constexpr bool operator==(PhaseMode a, int b) {
    return static_cast<int>(a) == b;
}

// The switch controller's modes. A member is found from its hub text with optimization_mode_from_text; members do
// not compare equal to their texts.
enum class OptimizationMode {
    PV_SURPLUS,
    MANUAL_ON,
    MANUAL_OFF,
    NO_CONTROL,
};
// "OptimizationModePvSurplus", "OptimizationModeManualOn", "OptimizationModeManualOff", "OptimizationModeNoControl".
std::string_view to_text(OptimizationMode mode);
// The member with that text; any other text is a ValueError ("'x' is not a valid OptimizationMode").
OptimizationMode optimization_mode_from_text(std::string_view text);

// The charge point's charging modes, numbered by the first decimal digit of ChargingConfiguration::optimizationMode.
// Members compare as members, not as integers.
enum class EvChargingMode : int {
    UNSET = 9,
    NO_OPTIMIZATION = 0,
    PV_OPTIMIZED = 1,
    PV_EXCESS = 2,
    SIMPLE_PV_EXCESS = 3,
    DYN_PRICING = 4,
    SCHEDULED = 5,
};
// The member with that number; any other number is a ValueError ("6 is not a valid EvChargingMode").
EvChargingMode ev_charging_mode_from_number(int number);
// The text form used in log lines: "EvChargingMode.PV_OPTIMIZED".
std::string_view to_text(EvChargingMode mode);

// Bit flags naming the consumers whose grid consumption blocks battery actions; the configuration value is one
// of 0 to 7 (3 = charge point and heat pump, 5, 6, 7 = all three). Compares equal to plain integers.
enum class BlockBatteryOnGridConsumption : int {
    NoBlocking = 0,
    EVCharger = 1,
    HeatPump = 2,
    HeatingRod = 4,
};
constexpr bool operator==(BlockBatteryOnGridConsumption a, int b) {
    return static_cast<int>(a) == b;
}
constexpr BlockBatteryOnGridConsumption operator|(BlockBatteryOnGridConsumption a, BlockBatteryOnGridConsumption b) {
    return static_cast<BlockBatteryOnGridConsumption>(static_cast<int>(a) | static_cast<int>(b));
}
constexpr BlockBatteryOnGridConsumption operator&(BlockBatteryOnGridConsumption a, BlockBatteryOnGridConsumption b) {
    return static_cast<BlockBatteryOnGridConsumption>(static_cast<int>(a) & static_cast<int>(b));
}
// Whether every bit of `flag` is set in `flags` (NoBlocking: always true).
constexpr bool has_flag(BlockBatteryOnGridConsumption flags, BlockBatteryOnGridConsumption flag) {
    return (flags & flag) == static_cast<int>(flag);
}

// ---------------------------------------------------------------------------------------------------------------
// Records

// Settings of the PV-surplus control loop, the hub's "devConfigPvSurplus" object.
struct DevConfigPvSurplus {
    int filterTimeConstant = 600; // s, time constant of the surplus filter
    int postSwitchTimeout = 60;   // s, dead time after an on/off device switched
    double pidKp = 0.001;
    double pidKi = 0.0;
    double pidKd = 0.0;
    double pidSetpoint = 0.0;

    bool operator==(const DevConfigPvSurplus &) const = default;
    static const json_convert::Schema<DevConfigPvSurplus> &schema();
    static DevConfigPvSurplus from_json(const Json &entry);
    Json to_hub_dict() const;
};

// One entry of the hub's "chargingConfigurations" list.
struct ChargingConfiguration {
    bool optimizationEnabled = false;
    std::optional<std::string> carThingId{};
    std::string endTime = "00:00:00"; // target time of day, "HH:MM:SS"
    std::optional<std::string> evChargerThingId{};
    int targetPercentage = 100; // %
    // Charging mode and up to three option digits packed in one number; see charging_mode, charging_options.
    int optimizationMode = 0;
    std::string uniqueIdentifier = "default_charging_unique_identifier";
    bool controllableLocalSystem = false;
    std::optional<double> priceThreshold = 0.0; // none when the hub sends null; the controller then uses its own
    bool relativePriceEnabled = true;
    int desiredPhaseCount = 3; // compared with PhaseMode
    std::string chargingSchedule = "";
    int durationMinAfterTurnOn = 0; // s
    int switchDelayPhase = 0;       // s

    // First decimal digit of optimizationMode. A negative value is a ValueError (its first character is the sign).
    int charging_mode() const;
    // Second to fourth decimal digits of optimizationMode, padded with 0 on the right; later digits are ignored.
    // For a negative value, the three characters after the sign.
    std::array<int, 3> charging_options() const;
    // The mode that charging_mode() numbers; a ValueError where charging_mode() fails or the digit names no mode.
    EvChargingMode ev_charging_mode() const;
    // How the charge point reads optimizationMode: the mode of its first digit, and with more digits the first option
    // must be 0, 1 or 2; none, with the reason, when the number names no usable mode (it is then read as UNSET).
    struct ModeReading {
        std::optional<EvChargingMode> mode;
        std::string refusal;
    };
    ModeReading read_charging_mode() const;
    // The phases PV-optimised charging starts on, and its plan is reckoned over: one with automatic switching, else
    // the configured count.
    int pv_optimized_phases() const {
        return desiredPhaseCount == static_cast<int>(PhaseMode::AutomaticPhaseSwitching) ? 1 : desiredPhaseCount;
    }

    bool operator==(const ChargingConfiguration &) const = default;
    static const json_convert::Schema<ChargingConfiguration> &schema();
    static ChargingConfiguration from_json(const Json &entry);
    Json to_hub_dict() const;
};

// One entry of the hub's "chargingOptimizationConfigurations" list.
struct ChargingOptimizationConfiguration {
    std::optional<std::string> evChargerThingId{};
    bool reenableChargepoint = false;
    double p_value = 0.0001;
    double i_value = 0.0001;
    double d_value = 0.0;
    double setpoint = 0.0;
    bool controllableLocalSystem = false;

    bool operator==(const ChargingOptimizationConfiguration &) const = default;
    static const json_convert::Schema<ChargingOptimizationConfiguration> &schema();
    static ChargingOptimizationConfiguration from_json(const Json &entry);
    Json to_hub_dict() const;
};

// The priority state of charge for PV-surplus charging (%) that a battery configuration holds by default, and that
// stands in for an empty list.
inline const std::vector<int> DEFAULT_TARGET_SOC_PV_SURPLUS{80};

// One entry of the hub's "batteryConfigurations" list.
struct BatteryConfiguration {
    std::optional<std::string> batteryThingId{};
    std::optional<bool> optimizationEnabled = false; // none when the hub sends null (the controller reports it)
    bool controllableLocalSystem = false;
    std::optional<double> priceThreshold = 0.0; // none when the hub sends null (the controller uses its default)
    bool relativePriceEnabled = false;
    bool chargeOnce = false;
    std::optional<bool> avoidZeroFeedInEnabled = false; // none when the hub sends null
    bool avoidZeroFeedInActive = false;
    std::optional<double> dischargePriceThreshold = 0.0; // none when the hub sends null: no discharge check
    BlockBatteryOnGridConsumption blockBatteryOnGridConsumption = BlockBatteryOnGridConsumption::NoBlocking;
    double maxElectricalPower = 0.0;                                     // W, unlike the kW of the heating records
    std::vector<int> targetSocPvSurplus = DEFAULT_TARGET_SOC_PV_SURPLUS; // %, for PV-surplus charging
    double batteryPowerMargin = 100.0;
    double batteryPowerRateLimit = 50.0;
    bool fullymanagableBattery = false;
    int maxSoC = 95;   // %
    int minSoC = 5;    // %
    int taperSoC = 10; // %

    // maxElectricalPower as it is: the battery device takes it as W.
    double max_electrical_power_w() const { return maxElectricalPower; }
    // The priority thresholds to work with: the list, or the default for an empty one (which would leave the
    // priority handling without a threshold to ask for). The record keeps the list as the hub gave it.
    const std::vector<int> &target_soc_thresholds() const {
        return targetSocPvSurplus.empty() ? DEFAULT_TARGET_SOC_PV_SURPLUS : targetSocPvSurplus;
    }

    bool operator==(const BatteryConfiguration &) const = default;
    static const json_convert::Schema<BatteryConfiguration> &schema();
    static BatteryConfiguration from_json(const Json &entry);
    Json to_hub_dict() const;
};

// One entry of the hub's "heatingRodConfigurations" list.
struct HeatingRodConfiguration {
    std::optional<std::string> heatingRodThingId{};
    bool optimizationEnabled = true;
    double maxElectricalPower = 3.0; // kW
    bool controllableLocalSystem = false;

    double max_electrical_power_w() const { return kw_to_w(maxElectricalPower); }

    bool operator==(const HeatingRodConfiguration &) const = default;
    static const json_convert::Schema<HeatingRodConfiguration> &schema();
    static HeatingRodConfiguration from_json(const Json &entry);
    Json to_hub_dict() const;
};

// One entry of the hub's "switchConfigurations" list. The hub sends optimizationMode as its text; from_json looks
// the member up (an unknown text is a ValueError).
struct SwitchConfiguration {
    std::optional<std::string> switchThingId{};
    OptimizationMode optimizationMode = OptimizationMode::NO_CONTROL;
    double maxElectricalPower = 0.0;             // W, unlike the kW of the heating records
    double pvSurplusThreshold = 500.0;           // W
    int durationMinAfterTurnOn = 900;            // s
    std::optional<int> durationMaxTotal = 14400; // s per day; none: no daily limit
    bool controllableLocalSystem = false;

    // maxElectricalPower as it is: the power in W that switching the load on takes.
    double max_electrical_power_w() const { return maxElectricalPower; }

    bool operator==(const SwitchConfiguration &) const = default;
    static const json_convert::Schema<SwitchConfiguration> &schema();
    static SwitchConfiguration from_json(const Json &entry);
    Json to_hub_dict() const;
};

// One entry of the hub's "heatingConfigurations" list (one heat pump).
struct HeatingConfiguration {
    std::optional<std::string> heatPumpThingId{};
    bool optimizationEnabled = false;
    double maxElectricalPower = 10.0; // kW
    double maxThermalEnergy = 5.0;
    std::optional<double> priceThreshold = 0.3; // none when the hub sends null (the controller keeps level 2)
    bool relativePriceEnabled = false;
    std::string houseType = "HouseTypeSince1984";
    // Heat pump mode text, interpreted by the heat pump controllers; none when the hub sends null.
    std::optional<std::string> optimizationMode = "OptimizationModeOff";
    double floorHeatingArea = 100.0;
    std::optional<std::string> heatMeterThingId{};
    bool controllableLocalSystem = false;
    double meanSgr2 = 500.0;                     // W, mean electrical power at SG-Ready level 2
    double meanSgr3 = 1500.0;                    // W
    double pvSurplusThreshold = 1400.0;          // W
    int durationMinAfterTurnOn = 900;            // s
    std::optional<int> durationMaxTotal = 14400; // s per day; none: no daily limit
    int durationMinDwell = 600;                  // s

    double max_electrical_power_w() const { return kw_to_w(maxElectricalPower); }

    bool operator==(const HeatingConfiguration &) const = default;
    static const json_convert::Schema<HeatingConfiguration> &schema();
    static HeatingConfiguration from_json(const Json &entry);
    Json to_hub_dict() const;
};

// One entry of the hub's "pvConfigurations" list, read through typed accessors. The entry itself stays JSON as the
// hub gave it: the configuration handler compares it as such, the logs show it and the optimisation gets it whole.
// A view: it refers to the entry, which must outlive it.
class PvConfigView {
public:
    explicit PvConfigView(const Json &entry) : _entry(&entry) {}
    explicit PvConfigView(const Json &&) = delete;

    const Json &json() const { return *_entry; }
    // True when "pvThingId" is absent or null (or the entry is no object): the entry names no inverter.
    bool names_no_thing() const;
    // "pvThingId" when it is a text; none for any other value.
    std::optional<std::string> thing_id() const;
    // "pvThingId" for messages: a text as it is, any other value in its JSON form ("null" when absent).
    std::string thing_id_text() const;
    // "kwPeak", the installed peak power in kW; none when absent, null or not a number.
    std::optional<double> kw_peak() const;
    // kw_peak in W.
    std::optional<double> peak_power_w() const;
    // "controllableLocalSystem" exactly as the hub gives it (any JSON value, null included); none when absent.
    std::optional<Json> controllable_local_system() const;

private:
    const Json *_entry;
};

// One entry of a PV-surplus priority list, {"thingId": ..., "locked": ...}; thingId is required.
struct PriolistEntry {
    std::string thingId{};
    bool locked = false;

    PriolistEntry(std::string thing_id, bool locked_ = false) : thingId(std::move(thing_id)), locked(locked_) {}

    bool operator==(const PriolistEntry &) const = default;
    static const json_convert::Schema<PriolistEntry> &schema();
    // A missing "thingId" is a TypeError.
    static PriolistEntry from_json(const Json &entry);
    Json to_hub_dict() const;
};

// The EMS-wide priority lists, the first entry of the hub's "emsConfigurations" list.
struct EmsConfiguration {
    std::vector<PriolistEntry> pv_surplus_priolist{};         // "pvSurplusPriolist"
    std::vector<PriolistEntry> default_pv_surplus_priolist{}; // "defaultPvSurplusPriolist"
    std::vector<std::string> limit_priolist{};                // "limitPriolist"
    std::vector<std::string> default_limit_priolist{};        // "defaultLimitPriolist"

    bool operator==(const EmsConfiguration &) const = default;
    static const json_convert::Schema<EmsConfiguration> &schema();
    // Absent lists are empty; a list given as null, an element that is not an object or lacks "thingId" is a
    // TypeError. Other members of `data` are ignored.
    static EmsConfiguration from_hub_data(const Json &data);
    static EmsConfiguration from_json(const Json &data) { return from_hub_data(data); }
    // {"pvSurplusPriolist", "defaultPvSurplusPriolist", "limitPriolist", "defaultLimitPriolist"}, in this order.
    Json to_hub_dict() const;
};

} // namespace quellis

namespace quellis::json_convert {

template <> struct Converter<OptimizationMode> {
    static constexpr bool accepts_null = false;
    static OptimizationMode from_json(const Json &v, const std::string &where);
    static Json to_json(OptimizationMode x) { return std::string(to_text(x)); }
    static void repr(std::string &out, OptimizationMode x);
};

template <> struct Converter<BlockBatteryOnGridConsumption> {
    static constexpr bool accepts_null = false;
    static BlockBatteryOnGridConsumption from_json(const Json &v, const std::string &where);
    static Json to_json(BlockBatteryOnGridConsumption x) { return static_cast<int>(x); }
    static void repr(std::string &out, BlockBatteryOnGridConsumption x);
};

} // namespace quellis::json_convert
