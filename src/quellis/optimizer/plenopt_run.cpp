// The optimisation client: one run (update_all), the request it builds and sends, and the schedules made from the
// answer.
#include "quellis/errors.hpp"
#include "quellis/helpers.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/optimizer/plenopt.hpp"
#include "quellis/optimizer/slot_time.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/fs.hpp"
#include "quellis/plausibility.hpp"
#include "quellis/units.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>

namespace quellis::optimizer {

namespace {

// Carries out one optimisation on a detached copy of the client and turns the remembered answer
// into charge point and heat pump schedules. begin_run lays out the slots and hands the post cache
// to the copy; run gathers the forecasts, fills the request records and posts the request; end_run
// moves the results back and publishes last. update_all joins the three, and end_run follows a
// failed run too. Both schedule makers read the answer through _plan, which holds it against the
// slots of the period, so the slots must be laid out first.
Logger &run_log() {
    return get_logger("quellis.optimizer");
}

// Declared as integers so that they reach the JSON as 40, 20 and 3, not as 40.0, 20.0 and 3.0; a
// Number keeps the kind it is made from.
constexpr std::int64_t GRID_POWER_KW = 40; // in and out, every slot
constexpr std::int64_t GRID_PRICE = 20;
constexpr std::int64_t HEAT_PUMP_COP = 3;
constexpr double HEAT_PUMP_SOC = 0.5;
// Added to a positive need only: 10 kWh is requested as 10.5, while no need stays 0.
constexpr double ENERGY_NEEDED_MARGIN_KWH = 0.5;
constexpr double PV_PEAK_MARGIN_KWP = 0.1;
// One ampere on one phase counts as 0.23 kW (230 V), so 16 A on three phases are 11.04 kW.
constexpr double KW_PER_AMPERE_AND_PHASE = 0.23;
constexpr double MAX_SG_READY_LEVEL = 4;

// A whole number as the hub writes one in a time of day ("7", "07"); ValueError otherwise.
int whole_number(std::string_view text, const std::string &end_time) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    // std::from_chars does not accept a leading plus sign, so one is taken off here.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end pointer must reach the end of the text: "7x" parses as 7 but stops before the x and
    // is refused. A number too large for int is reported through the error code.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw ValueError(fmt::format("The charging end time '{}' is not hours:minutes:seconds", cut_text(end_time)));
    return value;
}

// "2024-05-01 10:15:00" of a slot, as the schedule files name it.
std::string csv_time(const DateTime &dt) {
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                       dt.second);
}

} // namespace

// Index 0 gives "pv_forecast_cached_0.json". is_state_file recognises this pattern by its own
// prefix and suffix, so the two must change together.
std::string Plenopt::pv_forecast_cache_file(std::size_t index) {
    return fmt::format("pv_forecast_cached_{}.json", index);
}

bool Plenopt::is_state_file(std::string_view name) {
    for (const std::string_view file : {OPTI_PV_DATA_FILE, OPTI_HEATDEMAND_DATA_FILE, OPTI_EDEMAND_DATA_FILE,
                                        CP_SCHEDULE_FILE, SG_READY_SCHEDULE_FILE})
        if (name == file)
            return true;
    constexpr std::string_view PREFIX = "pv_forecast_cached_", SUFFIX = ".json";
    // A name no longer than prefix and suffix together has no index. Without this test
    // "pv_forecast_cached_.json" would pass, because all_of is true for an empty range.
    if (name.size() <= PREFIX.size() + SUFFIX.size() || !name.starts_with(PREFIX) || !name.ends_with(SUFFIX))
        return false;
    const std::string_view index = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
    // Taken as unsigned char because std::isdigit is undefined for negative char values.
    return std::all_of(index.begin(), index.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Runs begin_run, run and end_run one after the other in the caller's thread; an exception from
// run reaches the caller after the copy has been merged back.
void Plenopt::update_all() {
    auto copy = begin_run();
    try {
        copy->run();
    } catch (...) {
        // A failed run is merged as well: the post cache was moved into the copy and would be lost
        // with it, as would the forecasts fetched before the failure.
        end_run(*copy);
        throw;
    }
    end_run(*copy);
}

std::unique_ptr<Plenopt> Plenopt::begin_run() {
    run_log().debug("Fetching schedule from optimizer...");
    // Slots are laid out here, before the copy is made, so that this object and the copy work with
    // the same period.
    gen_slots();
    gen_slots_weather();
    // The cache goes with the run and comes back with it; it is not copied.
    auto cache = std::move(_post_cache);
    // A moved-from container is valid but its content is unspecified, so it is emptied explicitly.
    _post_cache.clear();
    std::unique_ptr<Plenopt> copy(new Plenopt(*this));
    copy->_post_cache = std::move(cache);
    // Taken from this object while it still has its configuration handler; the copy loses its own
    // on the next line and works from these values in prepare_confs.
    copy->_run_inputs = _current_inputs();
    copy->tervalon_config = nullptr;
    copy->_defer_publication = true;
    copy->_publish_source.reset();
    // The request refers to the records it was made of: the copy's own.
    if (opti_conf) {
        copy->opti_conf.emplace(copy->ntp_conf, copy->pv_conf, copy->e_demand_conf, copy->hp_conf, copy->cp_conf);
        // emplace has just drawn a new uuid; the copy's request gets back the one it stands for.
        copy->opti_conf->uuid = opti_conf->uuid;
    }
    return copy;
}

// The order matters: the demand request is built from e_demand_conf, so its slots are set before
// update_electric_demand, and prepare_confs needs the forecasts of the steps before it. An
// exception from one step skips the rest.
void Plenopt::run(std::stop_token stop) {
    _stop = std::move(stop);
    update_pv_forecast();
    update_thermal_demand();
    e_demand_conf.set_slots(slots_forecast());
    update_electric_demand();
    prepare_confs();
    update_optimization();
    // Reached only when the steps above have all succeeded; after a failure the time of the last
    // good run stays.
    last_optimized_ts = truncate_to_int(process_clock().now());
}

// Upper estimate from the timeouts: a forecast fetch and a post for each PV system, one post for
// the demand, one for the optimisation, plus 5 s of own work. With two systems, a forecast timeout
// of 10 s and a post timeout of 20 s that is 2 * 30 + 20 + 20 + 5 = 105 s. With test_forecast the
// fetches and the demand post drop out, leaving 65 s.
double Plenopt::longest_run_s() const {
    constexpr double RUN_OWN_WORK_S = 5.0;
    const auto pv_systems = static_cast<double>(photovoltaic_confs.size());
    const double pv_s =
        pv_systems * ((test_forecast ? 0.0 : _settings.pv_forecast_timeout_s) + _settings.post_timeout_s);
    const double demand_s = test_forecast ? 0.0 : _settings.post_timeout_s;
    return pv_s + demand_s + _settings.post_timeout_s + RUN_OWN_WORK_S;
}

// Moves the run's results into this object and leaves the copy's records moved-from, so the copy
// is finished after this call. A field that a run newly changes has to be added here, or its value
// is lost with the copy.
void Plenopt::end_run(Plenopt &done) {
    // Everything a run may change, in the order the run changes it.
    pv_conf = std::move(done.pv_conf);
    use_cached_pv_forecast = done.use_cached_pv_forecast;
    pv_forecast_conf = std::move(done.pv_forecast_conf);
    e_demand_conf = std::move(done.e_demand_conf);
    e_demand = std::move(done.e_demand);
    ntp_conf = std::move(done.ntp_conf);
    hp_conf = std::move(done.hp_conf);
    cp_conf = std::move(done.cp_conf);
    if (done.opti_conf) {
        // Built anew rather than moved, since the copy's request refers to the copy's records,
        // which die with it. The uuid is carried over separately.
        opti_conf.emplace(ntp_conf, pv_conf, e_demand_conf, hp_conf, cp_conf);
        opti_conf->uuid = done.opti_conf->uuid;
    } else {
        opti_conf.reset();
    }
    opti_out = std::move(done.opti_out);
    last_optimized_ts = done.last_optimized_ts;
    _post_cache = std::move(done._post_cache);
    done._post_cache.clear();
    if (done._http)
        _http = done._http;
    // Comes last so that publication sees the merged state. The exchange empties the source, so
    // the same copy cannot trigger it twice.
    if (auto source = std::exchange(done._publish_source, std::nullopt))
        _publish(*source);
}

// Charging values are filled in only when the use case is on and a handler exists. With the use
// case on and no handler they stay empty, which prepare_confs answers with an Error.
Plenopt::RunInputs Plenopt::_current_inputs() const {
    RunInputs inputs;
    inputs.use_case_charging = ems_instance.use_case_charging();
    if (inputs.use_case_charging && tervalon_config)
        inputs.charging =
            ChargingInputs{tervalon_config->cp_max_power, tervalon_config->cp_min_power,
                           tervalon_config->charging_energy_needed, tervalon_config->charging_config().endTime};
    return inputs;
}

// Fills the five records from the current slots, forecasts and device settings, then binds them
// into a new request. Every per-slot list filled with repeated gets n entries, one for each time
// stamp.
void Plenopt::prepare_confs() {
    const std::vector<std::string> slots = slots_forecast();
    const std::size_t n = slots.size();
    ntp_conf.timestamps = slots;
    pv_conf.timestamps = slots;
    double p_max = 0;
    // Peaks add up over all systems: 5 and 3.2 kWp give a p_max of 8.3 with the margin.
    for (const auto &conf : photovoltaic_confs)
        p_max += pv_config_number(conf, "kwPeak").value();
    pv_conf.p_max = p_max + PV_PEAK_MARGIN_KWP;
    e_demand_conf.timestamps = slots;
    hp_conf.timestamps = slots;
    cp_conf.timestamps = slots;
    ntp_conf.electric_power_in = repeated(GRID_POWER_KW, n);
    ntp_conf.electric_power_out = repeated(GRID_POWER_KW, n);
    ntp_conf.price = repeated(GRID_PRICE, n);
    e_demand_conf.forecast = e_demand;
    // The slots travel with the forecast, so a reader can still tell its times after a later run
    // has laid out others.
    e_demand_conf.forecast_slots = slots_forecast_dt;

    // The record lives on from run to run, so it is switched off first and turned on again only
    // while a heating configuration exists.
    hp_conf.is_on = false;
    if (heating_conf) {
        hp_conf.is_on = true;
        // A maximum of 0 or less is not taken over; the record keeps the number it already holds.
        // The thermal maximum below follows the same rule.
        if (heating_conf->maxElectricalPower > 0)
            hp_conf.electric_power_max = heating_conf->maxElectricalPower;
        else
            run_log().warning(Code{30},
                              "Max electrical power retrieved from the hub is 0 kW. Using default value {} kW instead.",
                              hp_conf.electric_power_max.to_json().dump());
        hp_conf.soc = HEAT_PUMP_SOC;
        if (heating_conf->maxThermalEnergy > 0)
            hp_conf.thermal_energy_max = heating_conf->maxThermalEnergy;
        else
            run_log().warning(Code{31},
                              "Max thermal energy retrieved from the hub is 0 kW. Using default value {} kW instead.",
                              hp_conf.thermal_energy_max.to_json().dump());
    }
    hp_conf.thermal_demand_forecast = thermal_demand;
    hp_conf.cop_forecast = repeated(HEAT_PUMP_COP, n);

    // The copy made by begin_run has a snapshot and no handler. Without a snapshot the values are
    // read live.
    const RunInputs inputs = _run_inputs ? *_run_inputs : _current_inputs();
    if (inputs.use_case_charging) {
        if (!inputs.charging)
            throw Error("The charging request needs the configuration handler");
        cp_conf.electric_power_max = inputs.charging->cp_max_power;
        cp_conf.electric_power_min = inputs.charging->cp_min_power;
        double energy_needed = inputs.charging->charging_energy_needed;
        if (energy_needed > 0)
            energy_needed += ENERGY_NEEDED_MARGIN_KWH;
        // No need goes out as the integer 0, as the service knows it.
        cp_conf.energy_needed = energy_needed == 0 ? Number(0) : Number(energy_needed);

        const std::string end_time = inputs.charging->end_time;
        std::vector<std::string_view> parts;
        // Splits at every colon: "07:30:00" gives three parts, "7:30" two, which is refused below.
        // For the last part colon is npos, so the length is huge and substr stops at the end of
        // the text. The parts are views into end_time, which must therefore outlive them.
        for (std::size_t start = 0;;) {
            const auto colon = end_time.find(':', start);
            parts.emplace_back(std::string_view(end_time).substr(start, colon - start));
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
        if (parts.size() != 3)
            throw ValueError(
                fmt::format("The charging end time '{}' is not hours:minutes:seconds", cut_text(end_time)));
        const int hour = whole_number(parts[0], end_time);
        const int minute = whole_number(parts[1], end_time);
        // The deadline to the minute; the seconds of the end time are not part of it.
        const DateTime until = next_datetime(DateTime::now(), hour, {.minute = minute, .second = 0, .microsecond = 0});
        cp_conf.finished_until = slot_text(until);
        // Checked before slots[1] is read below.
        if (n < 2)
            throw Error("The charging request needs at least two slots");
        // Slot texts have one fixed form, so text order is time order.
        if (cp_conf.finished_until < slots[1]) {
            run_log().warning(Code{32}, "Chargepoint finished until time is before the second forecast slot. Using the "
                                        "second forecast slot instead - so a schedule can be generated.");
            // With slots at 10:00 and 10:15, a deadline of 10:10 becomes 10:15; one of 10:15 or
            // later is left as it is.
            cp_conf.finished_until = slots[1];
        }
    }
    // The request only refers to the records, so later changes to them show in its JSON. It gets a
    // new uuid on every call, while the records keep theirs.
    opti_conf.emplace(ntp_conf, pv_conf, e_demand_conf, hp_conf, cp_conf);
}

void Plenopt::update_optimization() {
    if (!opti_conf)
        throw PreconditionError("The optimization request has not been prepared");
    // Serialised once, so the dumped file holds the same text that is posted.
    const std::string body = opti_conf->get_json().dump();
    if (dump_opti_data) {
        _write_file(OPTI_PV_DATA_FILE, body);
        _write_file(OPTI_HEATDEMAND_DATA_FILE, floor_heating_conf.to_dict().dump());
        _write_file(OPTI_EDEMAND_DATA_FILE, e_demand_conf.to_dict().dump());
    }
    // Remembered only when the charge point's plan is one to follow.
    opti_out =
        POST(PlenoptUrls::SG_PV_OPTIMIZED, body, true, [this](const Json &answer) { _plan(answer, "chargepoint"); });
    run_log().debug("Updated optimization");
}

// ----- schedules from the answer -----------------------------------------------------------------------------------

std::vector<std::pair<DateTime, double>> Plenopt::_plan(const Json &answer, std::string_view part) const {
    const auto pairs = schedule_pairs(answer, part);
    const Json &section = answer.at(std::string(part));
    // Time stamps and values are counted in the answer itself, so a difference between the two
    // lists shows up in the check below.
    const std::size_t n_timestamps = section.at("timestamps").size(), n_values = section.at("schedule").size();
    // No plan at all leaves the default to the caller; any other plan is one value per slot of the period asked for,
    // in its order: a plan for other times, or for some slots twice, would be followed at the wrong hours.
    if (n_timestamps == 0 && n_values == 0)
        return {};
    if (n_timestamps != slots_forecast_dt.size() || n_values != slots_forecast_dt.size())
        throw ValueError(fmt::format("The optimization answer's {} plan has {} time stamps and {} values for {} slots",
                                     part, n_timestamps, n_values, slots_forecast_dt.size()));
    // Decides the unit of the values: kW for the charge point, SG-Ready levels for any other part.
    const bool charge_point = part == "chargepoint";
    std::vector<std::pair<DateTime, double>> out;
    out.reserve(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto &[text, value] = pairs[i];
        const DateTime slot = parse_slot_text(text);
        // Compared position by position, which rules out gaps, repeated slots and a changed order
        // all at once.
        if (slot != slots_forecast_dt[i])
            throw ValueError(fmt::format("The optimization answer's {} plan has the time stamp {} where the period has "
                                         "{}",
                                         part, cut_text(text), slot_text(slots_forecast_dt[i])));
        // Negative charge point power passes here within the same bound and is raised to 0 in
        // gen_cp_schedule. For levels no finiteness test is needed, because NaN fails both
        // comparisons and infinity the upper one.
        const bool in_range = charge_point ? std::isfinite(value) && std::abs(value) * 1000 <= MAX_PLAUSIBLE_POWER_W
                                           : value >= 0 && value <= MAX_SG_READY_LEVEL;
        if (!in_range)
            throw ValueError(fmt::format("The optimization answer's {} plan holds {} at {}, beyond what {}", part,
                                         float_text(value), cut_text(text),
                                         charge_point ? "a charge point can take (kW)" : "an SG-Ready level can be"));
        out.emplace_back(slot, value);
    }
    return out;
}

// The answer is checked again on each use, against the slots as they are now: one remembered from
// another period raises ValueError instead of being followed at the wrong times.
std::vector<std::pair<DateTime, double>> Plenopt::_answer_pairs(std::string_view part) const {
    if (!opti_out)
        throw Error("No optimization answer to make a schedule from");
    return _plan(*opti_out, part);
}

CpSchedule Plenopt::gen_cp_schedule() {
    // Without the charging use case the schedule is empty, and the schedule file is not touched.
    if (!ems_instance.use_case_charging())
        return {};
    if (!opti_out)
        throw Error("No optimization answer to make the charge point schedule from");
    if (!tervalon_config)
        throw Error("The charge point schedule needs the configuration handler");
    const int phases = cp_schedule_phases();
    if (phases <= 0)
        throw Error("The charge point reports no phases, so no charging current can be computed");
    // Kept at 0 or above because std::clamp is undefined when its upper bound lies below its lower
    // one.
    const double max_power_kw = std::max(0.0, tervalon_config->cp_max_power);
    const double kw_per_ampere = static_cast<double>(phases) * KW_PER_AMPERE_AND_PHASE;

    CpSchedule out;
    std::string csv;
    for (const auto &[slot, power_kw] : _answer_pairs("chargepoint")) {
        // On three phases one ampere is 0.69 kW, so a planned 6.9 kW gives 10 A. A plan of -2 kW
        // gives 0 A, and 15 kW with a maximum of 11 kW is cut to 11, about 15.9 A.
        const double current = current_without_residue(std::clamp(power_kw, 0.0, max_power_kw) / kw_per_ampere);
        out.emplace_back(slot, current);
        csv += fmt::format("{},{}\r\n", csv_time(slot), float_text(current));
    }
    // Written after the loop, so a refused answer leaves the earlier file in place.
    _write_file(CP_SCHEDULE_FILE, csv);
    return out;
}

int Plenopt::cp_schedule_phases() const {
    const int phases = tervalon_config ? tervalon_config->cp_phase_count : 0;
    // A charge point that is not charging may report 0 phases in use; its currents then count all it offers.
    return phases > 0 ? phases : ems_instance.cp_max_phase_count().value_or(0);
}

SgReadySchedule Plenopt::gen_sg_ready_schedule() {
    SgReadySchedule out;
    std::string csv;
    for (const auto &[slot, value] : _answer_pairs("heatpump")) {
        // A planned 0 becomes level 2, the normal operation of SG-Ready; a planned 3.0 becomes 3.
        const std::int64_t level = value == 0 ? 2 : truncate_to_int(value);
        out.emplace_back(slot, level);
        csv += fmt::format("{},{}\r\n", csv_time(slot), level);
    }
    _write_file(SG_READY_SCHEDULE_FILE, csv);
    return out;
}

// ----- files -------------------------------------------------------------------------------------------------------

void Plenopt::_write_file(const std::string &name, const std::string &content) const {
    // An empty directory setting turns file writing off without an error.
    if (_settings.files_dir.empty()) {
        run_log().debug("No state directory is set: {} is not written.", name);
        return;
    }
    try {
        write_state_file(_settings.files_dir, name, content);
    } catch (const std::exception &e) {
        // A failed write is logged and goes no further, so a full disk does not stop a run or
        // withhold a schedule.
        run_log().warning("Could not write {}: {}", name, e.what());
    }
}

void Plenopt::_require_demand_kw(double kw, const std::string &where) {
    // The finiteness test is needed for NaN, which would slip through both comparisons. Exactly 0
    // kW is allowed.
    if (!std::isfinite(kw) || kw < 0 || kw * 1000 > MAX_PLAUSIBLE_POWER_W)
        throw ValueError(
            fmt::format("{} holds a demand of {} kW, beyond what a household draws", where, float_text(kw)));
}

// Lists are matched to slots by position, so a list of another length has to be refused before it
// is used.
void Plenopt::_require_one_per_slot(std::size_t values, const char *what) const {
    if (values != slots_forecast_dt.size())
        throw ValueError(fmt::format("{} has {} values for {} slots", what, values, slots_forecast_dt.size()));
}

} // namespace quellis::optimizer
