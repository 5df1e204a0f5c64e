/*
 * Converts the hub's configuration records between JSON and typed structs, and decodes the mode
 * texts and numbers they carry. Each struct record has one schema that maps JSON member names to
 * fields, and reading and writing both go through it, so the two directions share the same names.
 * Enumerations are looked up in constant tables: an unknown text or number raises ValueError when
 * read, while an enumerator without a row is shown by a fallback. PvConfigView has no schema; it
 * looks into the JSON entry it points to on every call, so that entry must still exist then.
 */
#include "quellis/configurations.hpp"

#include "quellis/errors.hpp"

#include <fmt/format.h>

#include <string>

namespace quellis {

using json_convert::NullValues;
using json_convert::Presence;
using json_convert::Schema;
using json_convert::SchemaOptions;
using json_convert::UnknownMembers;

namespace {

// Configuration records read from the hub: a member this version does not know is dropped with a warning (a hub
// that adds a field must not stop the daemon), and null keeps the default where the field cannot hold none.
SchemaOptions hub_config_options() {
    // Shared by the record schemas below except EmsConfiguration, which ignores foreign members
    // silently and rejects null. A change here therefore alters how eight record types treat what
    // the hub sends.
    return SchemaOptions{UnknownMembers::warn_once, NullValues::warn_once, "quellis.configurations"};
}

// One row per mode. `text` is the form that to_text gives and optimization_mode_from_text accepts;
// `name` is used only in the repr. Changing a `text` changes which stored records can be read.
struct OptimizationModeText {
    OptimizationMode mode;
    std::string_view name;
    std::string_view text;
};
// NO_CONTROL has to stay the fourth row, because mode_entry falls back to index 3. A new mode
// belongs after it, or that index must move along.
constexpr OptimizationModeText OPTIMIZATION_MODES[] = {
    {OptimizationMode::PV_SURPLUS, "PV_SURPLUS", "OptimizationModePvSurplus"},
    {OptimizationMode::MANUAL_ON, "MANUAL_ON", "OptimizationModeManualOn"},
    {OptimizationMode::MANUAL_OFF, "MANUAL_OFF", "OptimizationModeManualOff"},
    {OptimizationMode::NO_CONTROL, "NO_CONTROL", "OptimizationModeNoControl"},
};

// Looks a mode up for to_text and the repr. A value without a row, such as one made by a cast,
// reads as NO_CONTROL instead of raising, so showing a mode does not fail. Returning a reference
// is fine since the table lives as long as the process.
const OptimizationModeText &mode_entry(OptimizationMode mode) {
    for (const auto &e : OPTIMIZATION_MODES)
        if (e.mode == mode)
            return e;
    return OPTIMIZATION_MODES[3];
}

// Unlike the table above, a row holds no number: the lookup by number compares with the
// enumerator's own value, so the numbering is defined by the enum alone.
struct EvChargingModeName {
    EvChargingMode mode;
    std::string_view text;
};
// Also the list of accepted modes: ev_charging_mode_from_number searches here, so an enumerator
// added without a row is refused as invalid and shown with a question mark.
constexpr EvChargingModeName EV_CHARGING_MODES[] = {
    {EvChargingMode::UNSET, "EvChargingMode.UNSET"},
    {EvChargingMode::NO_OPTIMIZATION, "EvChargingMode.NO_OPTIMIZATION"},
    {EvChargingMode::PV_OPTIMIZED, "EvChargingMode.PV_OPTIMIZED"},
    {EvChargingMode::PV_EXCESS, "EvChargingMode.PV_EXCESS"},
    {EvChargingMode::SIMPLE_PV_EXCESS, "EvChargingMode.SIMPLE_PV_EXCESS"},
    {EvChargingMode::DYN_PRICING, "EvChargingMode.DYN_PRICING"},
    {EvChargingMode::SCHEDULED, "EvChargingMode.SCHEDULED"},
};

// Value of one decimal digit: '7' gives 7. Any other character raises ValueError, which is how the
// minus sign of a negative mode number is turned down in charging_mode. The subtraction relies on
// '0' to '9' being consecutive, which C++ guarantees.
int digit_value(char c) {
    if (c < '0' || c > '9')
        throw ValueError(std::string("invalid literal for int() with base 10: '") + c + "'");
    return c - '0';
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Enumerations

std::string_view to_text(OptimizationMode mode) {
    return mode_entry(mode).text;
}

// Matches the whole text, case included, and raises ValueError for anything else. The fallback of
// mode_entry does not apply here: a misspelt mode is reported rather than taken for NO_CONTROL.
OptimizationMode optimization_mode_from_text(std::string_view text) {
    for (const auto &e : OPTIMIZATION_MODES)
        if (e.text == text)
            return e.mode;
    std::string shown;
    json_convert::repr_text(shown, text);
    throw ValueError(shown + " is not a valid OptimizationMode");
}

// Searches the table instead of casting, because a cast would accept any number and yield a value
// that no enumerator stands for. The caller gets ValueError for such a number.
EvChargingMode ev_charging_mode_from_number(int number) {
    for (const auto &e : EV_CHARGING_MODES)
        if (static_cast<int>(e.mode) == number)
            return e.mode;
    throw ValueError(std::to_string(number) + " is not a valid EvChargingMode");
}

std::string_view to_text(EvChargingMode mode) {
    for (const auto &e : EV_CHARGING_MODES)
        if (e.mode == mode)
            return e.text;
    // Reached only by a value without a row. It gives a recognisable text instead of raising, so a
    // message about an odd mode can still be written.
    return "EvChargingMode.?";
}

} // namespace quellis

namespace quellis::json_convert {

// The type is checked first because the string reference taken below is valid only for a JSON
// string. `where` names the place in the record for that error; an unknown text is reported by the
// lookup itself, which is not given `where`.
OptimizationMode Converter<OptimizationMode>::from_json(const Json &v, const std::string &where) {
    if (!v.is_string())
        fail(where, "a string", v);
    return optimization_mode_from_text(v.get_ref<const std::string &>());
}

// Shows the enumerator's name and then its hub text: MANUAL_ON appears with
// OptimizationModeManualOn after the colon. A value outside the table is shown as NO_CONTROL,
// through mode_entry, so the output does not reveal the odd number.
void Converter<OptimizationMode>::repr(std::string &out, OptimizationMode x) {
    const auto &e = mode_entry(x);
    out += "<OptimizationMode.";
    out += e.name;
    out += ": ";
    repr_text(out, e.text);
    out += '>';
}

BlockBatteryOnGridConsumption Converter<BlockBatteryOnGridConsumption>::from_json(const Json &v,
                                                                                  const std::string &where) {
    // Stored as given, like any integer flag set; readers test bits.
    return static_cast<BlockBatteryOnGridConsumption>(Converter<int>::from_json(v, where));
}

// Lists the names of the set bits, then the whole number. 5 is 1 + 4 and shows
// EVCharger|HeatingRod with 5; 0 shows NoBlocking with 0. The number is always written, so bits
// without a name still show: 9 gives EVCharger with 9.
void Converter<BlockBatteryOnGridConsumption>::repr(std::string &out, BlockBatteryOnGridConsumption x) {
    int value = static_cast<int>(x);
    std::string names;
    if (value == 0) {
        names = "NoBlocking";
    } else {
        // The first pair spells out its type so that the list's element type can be deduced; the
        // bare braces after it convert to that type. Names come out in this order, lowest bit
        // first.
        for (auto [bit, name] : {std::pair<int, const char *>{1, "EVCharger"}, {2, "HeatPump"}, {4, "HeatingRod"}}) {
            if (value & bit) {
                if (!names.empty())
                    names += '|';
                names += name;
            }
        }
    }
    out += "<BlockBatteryOnGridConsumption";
    // The names are empty only for a value other than 0 that has none of the three bits. 8, for
    // instance, is shown as the bare type name and the number, without a dot.
    if (!names.empty()) {
        out += '.';
        out += names;
    }
    out += ": " + std::to_string(value) + ">";
}

} // namespace quellis::json_convert

namespace quellis {

// ---------------------------------------------------------------------------------------------------------------
// DevConfigPvSurplus

const Schema<DevConfigPvSurplus> &DevConfigPvSurplus::schema() {
    using R = DevConfigPvSurplus;
    // Built on the first call and kept until the process ends, because the function hands out a
    // reference. C++ makes this initialisation happen once even when threads call at the same
    // time. The other schema functions below work the same way.
    static const auto s = Schema<R>("DevConfigPvSurplus", hub_config_options())
                              .field("filterTimeConstant", &R::filterTimeConstant)
                              .field("postSwitchTimeout", &R::postSwitchTimeout)
                              .field("pidKp", &R::pidKp)
                              .field("pidKi", &R::pidKi)
                              .field("pidKd", &R::pidKd)
                              .field("pidSetpoint", &R::pidSetpoint);
    return s;
}
DevConfigPvSurplus DevConfigPvSurplus::from_json(const Json &entry) {
    return schema().build(entry);
}
// Goes through the schema that from_json uses, so a field added there is covered in both
// directions without a change here.
Json DevConfigPvSurplus::to_hub_dict() const {
    return schema().to_json(*this);
}

// ---------------------------------------------------------------------------------------------------------------
// ChargingConfiguration

const Schema<ChargingConfiguration> &ChargingConfiguration::schema() {
    using R = ChargingConfiguration;
    // The optimizationMode of this record is a number whose decimal digits are read one by one:
    // the first is the charging mode, the next three are options. The schema passes it on as a
    // whole; charging_mode and charging_options below take it apart, and read_charging_mode checks
    // it.
    static const auto s = Schema<R>("ChargingConfiguration", hub_config_options())
                              .field("optimizationEnabled", &R::optimizationEnabled)
                              .field("carThingId", &R::carThingId)
                              .field("endTime", &R::endTime)
                              .field("evChargerThingId", &R::evChargerThingId)
                              .field("targetPercentage", &R::targetPercentage)
                              .field("optimizationMode", &R::optimizationMode)
                              .field("uniqueIdentifier", &R::uniqueIdentifier)
                              .field("controllableLocalSystem", &R::controllableLocalSystem)
                              .field("priceThreshold", &R::priceThreshold)
                              .field("relativePriceEnabled", &R::relativePriceEnabled)
                              .field("desiredPhaseCount", &R::desiredPhaseCount)
                              .field("chargingSchedule", &R::chargingSchedule)
                              .field("durationMinAfterTurnOn", &R::durationMinAfterTurnOn)
                              .field("switchDelayPhase", &R::switchDelayPhase);
    return s;
}
ChargingConfiguration ChargingConfiguration::from_json(const Json &entry) {
    return schema().build(entry);
}
Json ChargingConfiguration::to_hub_dict() const {
    return schema().to_json(*this);
}

// 3012 gives 3 and 7 gives 7, so the mode does not depend on how many option digits follow.
int ChargingConfiguration::charging_mode() const {
    // The mode is the first character of the decimal text; for a negative number that is the sign.
    std::string text = std::to_string(optimizationMode);
    // The text has at least one character, even for 0, so the index is valid. For -5 the character
    // is '-', and digit_value raises ValueError.
    return digit_value(text[0]);
}

// Raises ValueError in two cases: the number is negative, or its first digit has no mode in the
// table. Callers that want a reason instead of an exception use read_charging_mode.
EvChargingMode ChargingConfiguration::ev_charging_mode() const {
    return ev_charging_mode_from_number(charging_mode());
}

// The form of ev_charging_mode that does not raise for a bad mode number: it returns the mode, or
// no mode together with the reason. It also checks the first option digit, which ev_charging_mode
// leaves alone, so a number can pass there and be refused here.
ChargingConfiguration::ModeReading ChargingConfiguration::read_charging_mode() const {
    EvChargingMode mode{};
    try {
        mode = ev_charging_mode();
    } catch (const ValueError &e) {
        // Covers a negative number as well as an unknown first digit, so below this point the
        // number is 0 or more and its text consists of digits only. That is why charging_options
        // can be called outside the try block.
        return {std::nullopt, e.what()};
    }
    // Up to 9 there is only the mode digit, and the options would be nothing but padding. From 10
    // on the second digit must be 0 to 2: with a valid first digit, 3112 passes with option 1,
    // while 3712 is refused with "unknown option 7". The third and fourth digits are not checked.
    if (optimizationMode > 9) {
        const int option = charging_options()[0];
        if (option < 0 || option > 2)
            return {std::nullopt, fmt::format("unknown option {}", option)};
    }
    return {mode, ""};
}

// Returns the digits after the mode, with 0 for those not written: 3012 gives 0, 1, 2, and 42
// gives 2, 0, 0. Digits after the fourth are dropped, so 31234 gives 1, 2, 3. A minus sign takes
// the place of the mode digit: -512 gives 5, 1, 2, so the mode has to be checked separately.
std::array<int, 3> ChargingConfiguration::charging_options() const {
    std::string text = std::to_string(optimizationMode);
    std::string options = text.substr(1, 3); // second to fourth character, as many as exist
    // Pads on the right, which keeps the digits present in their places. For a single-digit
    // number, substr starts exactly at the end of the text, which yields an empty string and not
    // an exception, and the padding makes it three zeros.
    options.resize(3, '0');
    return {digit_value(options[0]), digit_value(options[1]), digit_value(options[2])};
}

// ---------------------------------------------------------------------------------------------------------------
// ChargingOptimizationConfiguration

const Schema<ChargingOptimizationConfiguration> &ChargingOptimizationConfiguration::schema() {
    using R = ChargingOptimizationConfiguration;
    // The strings here are the hub's member names and need not follow one style: p_value and
    // evChargerThingId stand side by side. They are matched as written, so they must not be
    // adapted to each other.
    static const auto s = Schema<R>("ChargingOptimizationConfiguration", hub_config_options())
                              .field("evChargerThingId", &R::evChargerThingId)
                              .field("reenableChargepoint", &R::reenableChargepoint)
                              .field("p_value", &R::p_value)
                              .field("i_value", &R::i_value)
                              .field("d_value", &R::d_value)
                              .field("setpoint", &R::setpoint)
                              .field("controllableLocalSystem", &R::controllableLocalSystem);
    return s;
}
ChargingOptimizationConfiguration ChargingOptimizationConfiguration::from_json(const Json &entry) {
    return schema().build(entry);
}
Json ChargingOptimizationConfiguration::to_hub_dict() const {
    return schema().to_json(*this);
}

// ---------------------------------------------------------------------------------------------------------------
// BatteryConfiguration

const Schema<BatteryConfiguration> &BatteryConfiguration::schema() {
    using R = BatteryConfiguration;
    // Each string must keep the hub's spelling to the letter, fullymanagableBattery included. A
    // corrected spelling would no longer match, and the hub's member would be dropped as unknown,
    // with a warning, while the field went unread.
    static const auto s = Schema<R>("BatteryConfiguration", hub_config_options())
                              .field("batteryThingId", &R::batteryThingId)
                              .field("optimizationEnabled", &R::optimizationEnabled)
                              .field("controllableLocalSystem", &R::controllableLocalSystem)
                              .field("priceThreshold", &R::priceThreshold)
                              .field("relativePriceEnabled", &R::relativePriceEnabled)
                              .field("chargeOnce", &R::chargeOnce)
                              .field("avoidZeroFeedInEnabled", &R::avoidZeroFeedInEnabled)
                              .field("avoidZeroFeedInActive", &R::avoidZeroFeedInActive)
                              .field("dischargePriceThreshold", &R::dischargePriceThreshold)
                              .field("blockBatteryOnGridConsumption", &R::blockBatteryOnGridConsumption)
                              .field("maxElectricalPower", &R::maxElectricalPower)
                              .field("targetSocPvSurplus", &R::targetSocPvSurplus)
                              .field("batteryPowerMargin", &R::batteryPowerMargin)
                              .field("batteryPowerRateLimit", &R::batteryPowerRateLimit)
                              .field("fullymanagableBattery", &R::fullymanagableBattery)
                              .field("maxSoC", &R::maxSoC)
                              .field("minSoC", &R::minSoC)
                              .field("taperSoC", &R::taperSoC);
    return s;
}
BatteryConfiguration BatteryConfiguration::from_json(const Json &entry) {
    return schema().build(entry);
}
Json BatteryConfiguration::to_hub_dict() const {
    return schema().to_json(*this);
}

// ---------------------------------------------------------------------------------------------------------------
// HeatingRodConfiguration

const Schema<HeatingRodConfiguration> &HeatingRodConfiguration::schema() {
    using R = HeatingRodConfiguration;
    // Only names and fields are paired here; no range is attached to maxElectricalPower, so its
    // value is not limited by this table.
    static const auto s = Schema<R>("HeatingRodConfiguration", hub_config_options())
                              .field("heatingRodThingId", &R::heatingRodThingId)
                              .field("optimizationEnabled", &R::optimizationEnabled)
                              .field("maxElectricalPower", &R::maxElectricalPower)
                              .field("controllableLocalSystem", &R::controllableLocalSystem);
    return s;
}
HeatingRodConfiguration HeatingRodConfiguration::from_json(const Json &entry) {
    return schema().build(entry);
}
Json HeatingRodConfiguration::to_hub_dict() const {
    return schema().to_json(*this);
}

// ---------------------------------------------------------------------------------------------------------------
// SwitchConfiguration

const Schema<SwitchConfiguration> &SwitchConfiguration::schema() {
    using R = SwitchConfiguration;
    // durationMinAfterTurnOn and durationMaxTotal are mapped independently. The schema states no
    // relation between them, so a record with the minimum above the maximum is not turned down by
    // anything listed here.
    static const auto s = Schema<R>("SwitchConfiguration", hub_config_options())
                              .field("switchThingId", &R::switchThingId)
                              .field("optimizationMode", &R::optimizationMode)
                              .field("maxElectricalPower", &R::maxElectricalPower)
                              .field("pvSurplusThreshold", &R::pvSurplusThreshold)
                              .field("durationMinAfterTurnOn", &R::durationMinAfterTurnOn)
                              .field("durationMaxTotal", &R::durationMaxTotal)
                              .field("controllableLocalSystem", &R::controllableLocalSystem);
    return s;
}
SwitchConfiguration SwitchConfiguration::from_json(const Json &entry) {
    return schema().build(entry);
}
Json SwitchConfiguration::to_hub_dict() const {
    return schema().to_json(*this);
}

// ---------------------------------------------------------------------------------------------------------------
// HeatingConfiguration

const Schema<HeatingConfiguration> &HeatingConfiguration::schema() {
    using R = HeatingConfiguration;
    // Several names, such as pvSurplusThreshold and the duration members, also occur in
    // SwitchConfiguration. The two schemas are separate, so a member renamed by the hub has to be
    // changed in both.
    static const auto s = Schema<R>("HeatingConfiguration", hub_config_options())
                              .field("heatPumpThingId", &R::heatPumpThingId)
                              .field("optimizationEnabled", &R::optimizationEnabled)
                              .field("maxElectricalPower", &R::maxElectricalPower)
                              .field("maxThermalEnergy", &R::maxThermalEnergy)
                              .field("priceThreshold", &R::priceThreshold)
                              .field("relativePriceEnabled", &R::relativePriceEnabled)
                              .field("houseType", &R::houseType)
                              .field("optimizationMode", &R::optimizationMode)
                              .field("floorHeatingArea", &R::floorHeatingArea)
                              .field("heatMeterThingId", &R::heatMeterThingId)
                              .field("controllableLocalSystem", &R::controllableLocalSystem)
                              .field("meanSgr2", &R::meanSgr2)
                              .field("meanSgr3", &R::meanSgr3)
                              .field("pvSurplusThreshold", &R::pvSurplusThreshold)
                              .field("durationMinAfterTurnOn", &R::durationMinAfterTurnOn)
                              .field("durationMaxTotal", &R::durationMaxTotal)
                              .field("durationMinDwell", &R::durationMinDwell);
    return s;
}
HeatingConfiguration HeatingConfiguration::from_json(const Json &entry) {
    return schema().build(entry);
}
Json HeatingConfiguration::to_hub_dict() const {
    return schema().to_json(*this);
}

// ---------------------------------------------------------------------------------------------------------------
// PvConfigView

namespace {

// The member of an object entry; null for an entry that is no object or lacks it.
const Json *member(const Json &entry, const char *name) {
    // The PvConfigView readers pass in whatever the hub delivered, so an entry that is a list, a
    // text or null has to end as "no such member" rather than as an error.
    if (!entry.is_object())
        return nullptr;
    auto it = entry.find(name);
    // Points into the entry, without a copy, so it is valid only while the entry exists unchanged.
    // A member that is present with the value null gives a pointer to that null, not a null
    // pointer; callers rely on this to tell the two apart.
    return it == entry.end() ? nullptr : &*it;
}

} // namespace

// True when pvThingId is absent or null. An id of the wrong type, such as the number 17, gives
// false here although thing_id returns none, so the two together separate "no thing named" from
// "named unusably".
bool PvConfigView::names_no_thing() const {
    const Json *id = member(*_entry, "pvThingId");
    return !id || id->is_null();
}

// Only a JSON string counts as an id; a number is not converted. An empty string is returned as it
// is, not as none.
std::optional<std::string> PvConfigView::thing_id() const {
    const Json *id = member(*_entry, "pvThingId");
    if (!id || !id->is_string())
        return std::nullopt;
    return id->get<std::string>();
}

// For showing the id, whatever its type: a string comes without quotes, the number 17 as "17". An
// absent member and a null one both read "null", so this text cannot replace names_no_thing or
// thing_id in a decision.
std::string PvConfigView::thing_id_text() const {
    const Json *id = member(*_entry, "pvThingId");
    if (!id)
        return "null";
    return id->is_string() ? id->get<std::string>() : id->dump();
}

// Whole numbers and fractions are both accepted, but a number written as a text, such as "9.8",
// gives none. The value is not checked for range: 0 and negative figures are passed on.
std::optional<double> PvConfigView::kw_peak() const {
    const Json *peak = member(*_entry, "kwPeak");
    if (!peak || !peak->is_number())
        return std::nullopt;
    return peak->get<double>();
}

// The same figure in watts: 9.8 kW gives 9800 W. A missing or unusable kwPeak stays none, so a
// caller can tell it from a peak power of 0.
std::optional<double> PvConfigView::peak_power_w() const {
    auto peak = kw_peak();
    if (!peak)
        return std::nullopt;
    return kw_to_w(*peak);
}

// Returned as raw JSON, whatever its type, so the caller has to interpret it. None means that the
// member is absent; a member set to null gives a value that holds JSON null, so testing the
// optional alone does not rule out null.
std::optional<Json> PvConfigView::controllable_local_system() const {
    const Json *cls = member(*_entry, "controllableLocalSystem");
    if (!cls)
        return std::nullopt;
    return *cls;
}

// ---------------------------------------------------------------------------------------------------------------
// PriolistEntry

const Schema<PriolistEntry> &PriolistEntry::schema() {
    using R = PriolistEntry;
    // thingId is the only member in these schemas marked as required: a place in a priority list
    // means nothing without the thing it ranks.
    static const auto s = Schema<R>("PriolistEntry", hub_config_options())
                              .field("thingId", &R::thingId, Presence::required)
                              .field("locked", &R::locked);
    return s;
}

// Differs from the other records, which leave everything to build: the entry is constructed with
// its thingId, and the schema then reads the rest into it. The object check comes first so that a
// list element of the wrong type is reported as such and not as a missing thingId.
PriolistEntry PriolistEntry::from_json(const Json &entry) {
    if (!entry.is_object())
        json_convert::fail("PriolistEntry", "an object", entry);
    PriolistEntry e{json_convert::get_required<std::string>(entry, "thingId", "PriolistEntry")};
    // Goes over the whole object, thingId included, so the treatment of unknown members and null
    // applies here as in the other records.
    schema().read_into(e, entry);
    return e;
}

Json PriolistEntry::to_hub_dict() const {
    return schema().to_json(*this);
}

// ---------------------------------------------------------------------------------------------------------------
// EmsConfiguration

const Schema<EmsConfiguration> &EmsConfiguration::schema() {
    using R = EmsConfiguration;
    // Other members of the hub's object are not ours to read; a list given as null is an error, as only an
    // absent list counts as empty.
    static const auto s = Schema<R>("EmsConfiguration",
                                    SchemaOptions{UnknownMembers::ignore, NullValues::reject, "quellis.configurations"})
                              .field("pvSurplusPriolist", &R::pv_surplus_priolist)
                              .field("defaultPvSurplusPriolist", &R::default_pv_surplus_priolist)
                              .field("limitPriolist", &R::limit_priolist)
                              .field("defaultLimitPriolist", &R::default_limit_priolist);
    return s;
}

// Takes the hub's larger object and picks the four priority lists out of it; whatever else it
// holds passes without a warning.
EmsConfiguration EmsConfiguration::from_hub_data(const Json &data) {
    return schema().build(data);
}

// Covers the four priority lists at most. Members ignored while reading are not kept in the
// struct, so the result cannot stand in for the whole object the hub sent.
Json EmsConfiguration::to_hub_dict() const {
    return schema().to_json(*this);
}

} // namespace quellis
