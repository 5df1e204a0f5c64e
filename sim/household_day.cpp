#include "sim/household_day.hpp"

#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/signals.hpp"
#include "quellis/startup.hpp"
#include "quellis/units.hpp"
#include "sim/cloud_services.hpp"
#include "sim/household.hpp"
#include "sim/log_tap.hpp"
#include "sim/sim_hub.hpp"
#include "sim/stepping_clock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

namespace quellis::sim {

std::string make_scratch_dir(const std::string &prefix) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const fs::path root = (ec ? fs::current_path() : self.parent_path()) / "scratch";
    fs::create_directories(root);
    std::string pattern = (root / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    return pattern;
}

namespace {

constexpr double CYCLE_PAUSE_S = 0.5;
// Clock readings without a pause in between that mean a loop which neither pauses nor returns.
constexpr long SPIN_READS = 2000000;
// Distinct log messages kept for the report.
constexpr std::size_t MESSAGES_KEPT = 40;

// Ends the run from inside a pause; not a std::exception, so none of the daemon's catch-alls takes it.
struct DayOver {};
struct Hang {
    std::string what;
};

bool truthy(const Json &v) {
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0;
    return !v.is_null();
}

double number(const Json &object, const char *member, double def) {
    auto it = object.find(member);
    return it != object.end() && it->is_number() ? it->get<double>() : def;
}

// An SG-Ready text of level 3 or 4 ("Standard" is the hub's text of level 3).
bool boosted(const Json &sg_ready_mode) {
    return sg_ready_mode == Json("Standard") || sg_ready_mode == Json("High");
}

// The SG-Ready level of a hub text, 1 ("Off") to 4 ("High"); 0 for a text that names none.
int day_sg_level(const Json &sg_ready_mode) {
    constexpr const char *TEXTS[] = {"Off", "Low", "Standard", "High"};
    for (int level = 1; level <= 4; ++level)
        if (sg_ready_mode == Json(TEXTS[level - 1]))
            return level;
    return 0;
}

// The thing ids that a configuration list marks as controllable local systems (the member exactly true).
std::set<std::string> cls_ids(const Json &config, const char *list, const char *id_member) {
    std::set<std::string> ids;
    auto it = config.find(list);
    if (it == config.end() || !it->is_array())
        return ids;
    for (const auto &entry : *it)
        if (entry.is_object() && entry.value("controllableLocalSystem", Json()) == Json(true) &&
            entry.contains(id_member) && entry[id_member].is_string())
            ids.insert(entry[id_member].get<std::string>());
    return ids;
}

// The first moment at or after `after` whose local time of day is `hh_mm_ss`; none for an unreadable text.
std::optional<double> next_local_time(double after, const std::string &hh_mm_ss) {
    int h = 0, m = 0, s = 0;
    if (std::sscanf(hh_mm_ss.c_str(), "%d:%d:%d", &h, &m, &s) < 2)
        return std::nullopt;
    for (int day = 0; day < 2; ++day) {
        std::tm tm = local_tm(after);
        tm.tm_mday += day;
        tm.tm_hour = h;
        tm.tm_min = m;
        tm.tm_sec = s;
        tm.tm_isdst = -1;
        double t = from_local_tm(tm);
        if (t >= after)
            return t;
    }
    return std::nullopt;
}

// Seconds above a limit, each stretch counted beyond the settling time only.
class LimitWatch {
public:
    void sample(bool active, double excess_w, double dt, LimitFigures &f) {
        if (!active) {
            _stretch_s = 0;
            return;
        }
        f.active_s += dt;
        if (excess_w <= 0) {
            _stretch_s = 0;
            return;
        }
        const double before = _stretch_s;
        if (before == 0)
            ++f.stretches;
        f.peak_w = std::max(f.peak_w, excess_w);
        f.raw_s += dt;
        _stretch_s += dt;
        const double counted = _stretch_s - std::max(before, LIMIT_SETTLING_S);
        if (counted > 0) {
            f.above_s += counted;
            f.worst_w = std::max(f.worst_w, excess_w);
        }
    }

private:
    double _stretch_s = 0;
};

// Watches the household cycle by cycle and adds up what the day is judged by.
class DayMeter {
public:
    explicit DayMeter(const Household &h) {
        const Json &config = h.config();
        _cls = cls_ids(config, "heatingConfigurations", "heatPumpThingId");
        for (const auto &ids : {cls_ids(config, "heatingRodConfigurations", "heatingRodThingId"),
                                cls_ids(config, "chargingOptimizationConfigurations", "evChargerThingId"),
                                cls_ids(config, "batteryConfigurations", "batteryThingId")})
            _cls.insert(ids.begin(), ids.end());
        // A PV system that is not controllable may produce its peak power on top of the grid operator's value.
        for (const auto &entry : config.value("pvConfigurations", Json::array()))
            if (entry.is_object() && entry.value("controllableLocalSystem", Json()) != Json(true))
                _lpp_allowance_w += number(entry, "kwPeak", 0.0) * 1000.0;
        Json switch_configs = config.value("switchConfigurations", Json::array());
        for (const auto &th : h.things()) {
            switch (th.kind) {
            case ThingKind::Switch: {
                RelayFigures relay{.key = th.key, .name = th.name};
                for (const auto &entry : switch_configs)
                    if (entry.is_object() && entry.value("switchThingId", Json()) == Json(th.id))
                        relay.min_on_time_s = number(entry, "durationMinAfterTurnOn", 0.0);
                _relays.push_back({th.id, relay, truthy(th.states.value("power", Json(false))), std::nullopt});
                break;
            }
            case ThingKind::HeatPump:
                if (th.states.contains("sgReadyMode")) {
                    _sg_ready[th.id] = th.states["sgReadyMode"];
                    for (const auto &entry : config.value("heatingConfigurations", Json::array()))
                        if (entry.is_object() && entry.value("heatPumpThingId", Json()) == Json(th.id))
                            _figures.boost_min_on_time_s = number(entry, "durationMinAfterTurnOn", 0.0);
                }
                break;
            case ThingKind::HeatingRod:
                _rod_setpoints[th.id] = th.states.value("powerSetpointConsumer", Json());
                if (_rod_id.empty()) {
                    _rod_id = th.id;
                    _rod_control = truthy(th.states.value("activateControlConsumer", Json(false)));
                    _figures.rod.runs = _rod_control ? 1 : 0;
                }
                break;
            case ThingKind::ChargePoint:
                if (_cp_id.empty()) {
                    _cp_id = th.id;
                    _car.min_current_a = number(th.params, "minCurrentA", 6);
                    _car.current_limit_a = number(th.params, "maxCurrentA", 16);
                    if (auto car = th.params.find("car"); car != th.params.end() && car->is_string())
                        _car_key = car->get<std::string>();
                }
                break;
            case ThingKind::Battery:
                _battery_capacity_wh += number(th.states, "capacity", 0.0) * 1000.0;
                break;
            case ThingKind::GridSupport:
                _gridop_id = th.id;
                break;
            default:
                break;
            }
        }
        if (const Thing *car = _car_key.empty() ? nullptr : h.find_by_key(_car_key)) {
            _car_id = car->id;
            _car.level_start_pct = _car_own_pct(*car);
        }
        Json charging = config.value("chargingConfigurations", Json::array());
        if (!charging.empty() && charging[0].is_object()) {
            const Json &c = charging[0];
            if (c.contains("optimizationMode") && c["optimizationMode"].is_number_integer()) {
                long long mode = c["optimizationMode"].get<long long>();
                while (mode >= 10)
                    mode /= 10;
                _car.mode = static_cast<int>(mode);
            }
            _car.target_pct = number(c, "targetPercentage", 100);
            _car.end_time = c.value("endTime", std::string());
        }
    }

    // The powers the household holds now, for the next `dt` seconds.
    void sample(const Household &h, double dt) {
        const double t = h.time();
        const double grid_w = h.last_picture().grid_w;
        double cls_draw_w = 0;
        double battery_discharge_w = 0;
        for (const auto &th : h.things()) {
            switch (th.kind) {
            case ThingKind::PV:
                cls_draw_w += th.power_w; // production is negative
                break;
            case ThingKind::Battery:
                battery_discharge_w += std::max(0.0, -th.power_w);
                if (th.power_w < -100 && grid_w < -100)
                    _figures.battery_to_grid_s += dt;
                // A battery that is no controllable local system counts by its discharge, like the PV.
                cls_draw_w += _cls.count(th.id) ? th.power_w : std::min(0.0, th.power_w);
                break;
            case ThingKind::HeatPump:
            case ThingKind::HeatingRod:
            case ThingKind::ChargePoint:
                if (_cls.count(th.id))
                    cls_draw_w += th.power_w;
                if (th.kind == ThingKind::HeatPump)
                    _figures.heat_pump_kwh += th.power_w * dt / 3.6e6;
                break;
            default:
                break;
            }
        }
        bool lpc = false;
        if (const Thing *gridop = _gridop_id.empty() ? nullptr : h.find_thing(_gridop_id)) {
            // The limit tier treats anything but false as an active consumption limit.
            lpc = gridop->states.value("isLpcActive", Json(false)) != Json(false);
            _lpc.sample(lpc, cls_draw_w - number(gridop->states, "lpcValue", 0.0), dt, _figures.lpc);
            const bool lpp = truthy(gridop->states.value("isLppActive", Json(false)));
            _lpp.sample(lpp, -grid_w - (number(gridop->states, "lppValue", 0.0) + _lpp_allowance_w), dt, _figures.lpp);
        }
        for (auto &relay : _relays) {
            const Thing *th = h.find_thing(relay.id);
            const bool on = th && truthy(th->states.value("power", Json(false)));
            if (on == relay.on)
                continue;
            ++relay.figures.switchings;
            if (on) {
                relay.on_since = t;
            } else if (relay.on_since && t - *relay.on_since + 1.0 < relay.figures.min_on_time_s) {
                // One second of slack: the household is looked at once a cycle.
                ++relay.figures.early_switch_offs;
            }
            relay.on = on;
        }
        for (auto &[id, mode] : _sg_ready) {
            const Thing *th = h.find_thing(id);
            if (th && th->states.value("sgReadyMode", Json()) != mode) {
                const bool was_boosted = boosted(mode);
                const int level_before = day_sg_level(mode);
                mode = th->states.value("sgReadyMode", Json());
                ++_figures.sg_ready_changes;
                _note_step(id, t, lpc, day_sg_level(mode) > level_before);
                if (!was_boosted && boosted(mode))
                    _boost_since[id] = t;
                if (was_boosted && !boosted(mode) && _boost_since.count(id) &&
                    t - _boost_since[id] + 1.0 < _figures.boost_min_on_time_s)
                    ++_figures.short_boosts;
            }
        }
        if (const Thing *rod = _rod_id.empty() ? nullptr : h.find_thing(_rod_id))
            _sample_rod(*rod, t, dt, battery_discharge_w);
        for (auto &[id, setpoint] : _rod_setpoints) {
            const Thing *th = h.find_thing(id);
            if (th && th->states.value("powerSetpointConsumer", Json()) != setpoint) {
                setpoint = th->states.value("powerSetpointConsumer", Json());
                ++_figures.rod_setpoint_changes;
            }
        }
        if (const Thing *cp = _cp_id.empty() ? nullptr : h.find_thing(_cp_id)) {
            const bool plugged = truthy(cp->states.value("pluggedIn", Json(false)));
            const Thing *car = _car_key.empty() ? nullptr : h.find_by_key(_car_key);
            if (plugged && !_plugged) {
                _car.plugged_in_at = t;
                _car.goal_reached_at.reset();
                // The car is judged from its own level at plug-in by the energy it is given, never by the level the
                // daemon writes to the hub (which, written over the car's, would also be the car's in the household).
                if (car)
                    _car.level_start_pct = _car_level_before_write_pct.value_or(_car_own_pct(*car));
                _car_given_wh = 0;
            }
            _car_level_before_write_pct.reset();
            _plugged = plugged;
            const bool on = truthy(cp->states.value("power", Json(false)));
            if (_cp_on && *_cp_on != on) {
                ++_figures.cp_switchings;
                _note_step(_cp_id, t, lpc, on);
            }
            _cp_on = on;
            const double goal = _car.mode == 1 ? _car.target_pct : 100.0;
            const auto judged_pct = [&]() -> std::optional<double> {
                const double capacity_wh = car ? number(car->states, "capacity", 0.0) * 1000.0 : 0.0;
                if (!_car.level_start_pct || capacity_wh <= 0)
                    return std::nullopt;
                return std::min(100.0, *_car.level_start_pct + _car_given_wh / capacity_wh * 100.0);
            };
            // Reached once the car shows the goal: it shows its level in whole percent, as the household sees it.
            if (plugged && !_car.goal_reached_at && judged_pct() && std::round(*judged_pct()) >= goal)
                _car.goal_reached_at = t;
            if (car && _car.mode == 1 && _car.plugged_in_at && !_car.level_at_deadline_pct) {
                const auto deadline = next_local_time(*_car.plugged_in_at, _car.end_time);
                if (deadline && t + dt >= *deadline)
                    _car.level_at_deadline_pct = judged_pct();
            }
            if (plugged && car && cp->power_w > 0)
                _car_given_wh += cp->power_w * dt / 3600.0 * number(car->params, "chargingEfficiency", 0.9);
            _car.level_end_pct = judged_pct();
            _car.charging_at_end = cp->power_w > 0;
            if (cp->power_w > 0) {
                const double phases = std::max(1.0, number(cp->states, "phaseCount", 3));
                const double current = cp->power_w / (phases * VOLTS_PER_PHASE);
                _car.max_current_a = std::max(_car.max_current_a, current);
                if (current > _car.current_limit_a + 1e-6 || current < _car.min_current_a - 1e-6)
                    ++_car.currents_outside_limits;
            }
        }
    }

    // A write the hub received from the daemon: the state's name, the value the hub held before and the one
    // written.
    void note_write(const std::string &thing_id, const std::string &state, const Json &before, const Json &value) {
        // The car's own level, before the daemon's first write over it since the last look (the cycle that sees the
        // car plugged in writes before the look at the household).
        if (thing_id == _car_id && state == "batteryLevel" && !_car_level_before_write_pct && before.is_number())
            _car_level_before_write_pct = before.get<double>();
        if (thing_id == _car_id && state == "batteryLevel")
            ++_figures.level_writes;
        if (state == "maxChargingCurrent") {
            if (thing_id == _cp_id)
                note_current_write(value);
            if (value != before)
                ++_figures.current_changes;
        } else if (state == "desiredPhaseCount") {
            if (value != before)
                ++_figures.phase_switchings;
        } else if (state == "powerLimitProducer" || state == "exportLimit") {
            note_feed_in_limit_write(value);
        } else if (state == "powerLimitConsumer") {
            ++_figures.consumption_limit_writes;
        }
    }

    // A charging current the daemon asked the charge point for.
    void note_current_write(const Json &value) {
        if (!value.is_number() || value.get<double>() > _car.current_limit_a + 1e-6 ||
            value.get<double>() < _car.min_current_a - 1e-6)
            ++_car.currents_outside_limits;
    }

    // A feed-in limit (an inverter's production or export limit) the daemon wrote to the hub.
    void note_feed_in_limit_write(const Json &value) {
        ++_figures.feed_in_limit_writes;
        if (!value.is_number() || value.get<double>() != std::floor(value.get<double>()))
            ++_figures.feed_in_limits_not_whole;
    }

    // A charging-session record the daemon wrote to the hub.
    void note_session(const Json &record) {
        if (record.is_object() && record.contains("state") && record["state"].is_number_integer())
            _car.session_state = record["state"].get<int>();
    }

    DayFigures finish(const Household &h) {
        DayFigures f = std::move(_figures);
        const Figures &sim = h.figures();
        f.pv_kwh = sim.pv_wh / 1000.0;
        f.pv_curtailed_kwh = sim.pv_curtailed_wh / 1000.0;
        f.import_kwh = sim.grid_import_wh / 1000.0;
        f.export_kwh = sim.grid_export_wh / 1000.0;
        f.self_consumption = sim.pv_wh > 0 ? std::clamp((sim.pv_wh - sim.grid_export_wh) / sim.pv_wh, 0.0, 1.0) : 0.0;
        f.battery_cycles = _battery_capacity_wh > 0
                               ? (sim.battery_charge_wh + sim.battery_discharge_wh) / 2.0 / _battery_capacity_wh
                               : 0.0;
        for (const auto &relay : _relays)
            f.relays.push_back(relay.figures);
        _judge(h.time());
        f.car = _car;
        if (auto it = sim.device_wh.find(_cp_id); it != sim.device_wh.end())
            f.car.energy_kwh = it->second / 1000.0;
        return f;
    }

private:
    // A device stepped up (`up`) or down at `t`: a step down within LIMIT_PULSE_S of the step up before it, the
    // consumption limit in force at both, is a pulse (a limit that comes meanwhile is no pulse of it).
    void _note_step(const std::string &id, double t, bool lpc, bool up) {
        if (up) {
            if (lpc)
                _stepped_up_s[id] = t;
            else
                _stepped_up_s.erase(id);
            return;
        }
        auto it = _stepped_up_s.find(id);
        if (it == _stepped_up_s.end())
            return;
        if (lpc && t - it->second <= LIMIT_PULSE_S)
            ++_figures.lpc_pulses;
        _stepped_up_s.erase(it);
    }

    // The rod's runs and pauses as the daemon switches its external control (the relay stage), and the battery's
    // discharge while it draws power. Neither the stretch the run starts in nor the one it ends in has a known length.
    void _sample_rod(const Thing &rod, double t, double dt, double battery_discharge_w) {
        RodFigures &f = _figures.rod;
        const bool control = truthy(rod.states.value("activateControlConsumer", Json(false)));
        if (control != _rod_control) {
            ++f.control_switchings;
            if (control)
                ++f.runs;
            if (_rod_since && t - *_rod_since < SHORT_RUN_S) {
                const double lasted = t - *_rod_since;
                int &count = control ? f.short_pauses : f.short_runs;
                double &shortest = control ? f.shortest_pause_s : f.shortest_run_s;
                shortest = count == 0 ? lasted : std::min(shortest, lasted);
                ++count;
            }
            _rod_since = t;
        }
        _rod_control = control;
        if (rod.power_w > 0)
            f.battery_kwh += battery_discharge_w * dt / 3.6e6;
    }

    // What the mode promises, against what the car got.
    void _judge(double run_end) {
        CarFigures &car = _car;
        if (!car.plugged_in_at) {
            car.verdict = "no car";
            return;
        }
        if (car.mode == 1)
            car.deadline = next_local_time(*car.plugged_in_at, car.end_time);
        if (car.mode != 0 && car.mode != 1) {
            car.verdict = "-";
        } else if (car.goal_reached_at) {
            car.verdict = car.deadline && *car.goal_reached_at > *car.deadline ? "late" : "yes";
        } else if (car.deadline) {
            // A promise by a deadline is decided once the run reaches it.
            car.verdict = run_end < *car.deadline ? "open" : "no";
        } else {
            car.verdict = car.charging_at_end ? "open" : "no";
        }
    }

    struct Relay {
        std::string id;
        RelayFigures figures;
        bool on = false;
        std::optional<double> on_since;
    };

    std::set<std::string> _cls;
    double _lpp_allowance_w = 0;
    std::string _gridop_id, _cp_id, _car_key;
    double _battery_capacity_wh = 0;
    std::vector<Relay> _relays;
    std::map<std::string, Json> _sg_ready;
    std::map<std::string, double> _boost_since;  // heat pump id -> when its present boost began
    std::map<std::string, double> _stepped_up_s; // device id -> when it was stepped up under the limit (_note_step)
    std::map<std::string, Json> _rod_setpoints;
    std::string _rod_id; // the first heating rod's
    bool _rod_control = false;
    std::optional<double> _rod_since; // when its present run or pause began
    // The car's own level, %: its charge in the household, as it was before the daemon wrote anything over it.
    static double _car_own_pct(const Thing &car) {
        const double capacity_wh = number(car.states, "capacity", 0.0) * 1000.0;
        return capacity_wh > 0 ? car.soc_wh / capacity_wh * 100.0 : number(car.states, "batteryLevel", 0);
    }

    CarFigures _car;
    bool _plugged = false;
    std::optional<bool> _cp_on; // the charge point's power as last sampled
    double _car_given_wh = 0;   // what the car was given since it was last plugged in (metered × its efficiency)
    std::string _car_id;
    std::optional<double> _car_level_before_write_pct;
    LimitWatch _lpc, _lpp;
    DayFigures _figures;
};

// The simulated hub, telling the meter what the daemon writes: every action as asked for (before the hub's range
// check), charging-session records.
class WatchedHub final : public SimHub {
public:
    explicit WatchedHub(const Json &scenario) : SimHub(scenario) {}
    DayMeter *meter = nullptr;

    Json execute_action(const std::string &thing_id, const std::string &state_type_id, const Json &value) override {
        if (meter) {
            std::string state;
            Json before;
            with_household([&](Household &h) {
                if (const Thing *th = h.find_thing(thing_id))
                    if (const StateTypeDef *st = h.class_of(*th).state_type_by_id(state_type_id)) {
                        state = st->name;
                        before = th->states.value(state, Json());
                    }
            });
            if (!state.empty())
                meter->note_write(thing_id, state, before, value);
        }
        return SimHub::execute_action(thing_id, state_type_id, value);
    }
    Json set_charging_session(const Json &params) override {
        if (meter && params.is_object() && params.contains("chargingSessionConfiguration"))
            meter->note_session(params["chargingSessionConfiguration"]);
        return SimHub::set_charging_session(params);
    }
};

// Counts what the daemon logs at WARNING and above (and echoes it from `echo_level` on, when asked); its level is the
// daemon's default.
class LogCount {
public:
    LogCount(DayFigures &figures, std::FILE *echo, Level echo_level)
        : _tap(echo ? std::min(echo_level, Level::WARNING) : Level::WARNING,
               [&figures, echo, echo_level](const LogRecord &record) {
                   if (record.level >= Level::WARNING) {
                       (record.level >= Level::ERROR ? figures.errors : figures.warnings) += 1;
                       std::string key = std::string(level_name(record.level)) + " " + record.message.substr(0, 200);
                       auto it = figures.messages.find(key);
                       if (it != figures.messages.end())
                           ++it->second;
                       else if (figures.messages.size() < MESSAGES_KEPT)
                           figures.messages.emplace(std::move(key), 1);
                   }
                   if (echo && record.level >= echo_level) {
                       std::string line = SafeFormatter().format(record);
                       std::fprintf(echo, "%s\n", line.c_str());
                   }
               }) {}

private:
    LogTap _tap;
};

// The daemon's state directory, and $TMPDIR while the run lasts: whatever the daemon writes stays in the run.
class WorkDir {
public:
    explicit WorkDir(const std::string &given) {
        if (given.empty()) {
            _path = make_scratch_dir("quellis-day");
            _owned = true;
        } else {
            _path = given;
        }
        if (const char *old = std::getenv("TMPDIR"))
            _old_tmpdir = old;
        setenv("TMPDIR", _path.c_str(), 1);
    }
    ~WorkDir() {
        if (_old_tmpdir)
            setenv("TMPDIR", _old_tmpdir->c_str(), 1);
        else
            unsetenv("TMPDIR");
        if (_owned) {
            std::error_code ignored;
            std::filesystem::remove_all(_path, ignored);
        }
    }
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    const std::string &path() const { return _path; }

private:
    std::string _path;
    bool _owned = false;
    std::optional<std::string> _old_tmpdir;
};

double run_start(const Json &scenario, double from_h) {
    const double midnight = scenario_day_start(scenario);
    std::tm tm = local_tm(midnight);
    const auto from_s = static_cast<long>(std::lround(from_h * 3600.0));
    tm.tm_hour = static_cast<int>(from_s / 3600);
    tm.tm_min = static_cast<int>(from_s / 60 % 60);
    tm.tm_sec = static_cast<int>(from_s % 60);
    tm.tm_isdst = -1;
    return from_local_tm(tm);
}

DayFigures reference_day(const Json &scenario, double start, double end, const DayRunOptions &options) {
    auto clock = std::make_shared<FakeClock>(start);
    ScopedClock guard(clock);
    Household household(scenario, start);
    DayMeter meter(household);
    const auto steps = static_cast<long>(std::ceil((end - start) / CYCLE_PAUSE_S));
    double next_hour = start + 3600;
    for (long i = 0; i < steps; ++i) {
        const double t = start + static_cast<double>(i) * CYCLE_PAUSE_S;
        const double dt = std::min(CYCLE_PAUSE_S, end - t);
        meter.sample(household, dt);
        clock->advance(dt);
        household.step_to(clock->now());
        if (options.progress && clock->now() >= next_hour) {
            options.progress(clock->now());
            next_hour += 3600;
        }
    }
    return meter.finish(household);
}

DayFigures daemon_day(const Json &scenario, double start, double end, const DayRunOptions &options) {
    WorkDir work(options.work_dir);
    // What the household did during a pause is measured before it (with the powers the cycle left), the end of the
    // run is checked after it.
    auto clock = std::make_shared<SteppingClock>(start);
    clock->keep_sleeps = false;
    clock->on_spin(SPIN_READS, [] { throw Hang{"the daemon read the clock two million times without pausing"}; });
    ScopedClock guard(clock);
    forget_stateful_signal_data();
    auto hub = std::make_unique<WatchedHub>(scenario);
    std::unique_ptr<DayMeter> meter;
    hub->with_household([&](Household &h) { meter = std::make_unique<DayMeter>(h); });
    hub->meter = meter.get();
    OptimizationService optimizer(scenario);
    // A day with the optimisation service failing: every request to it gets that fault's answer all day.
    if (auto service = scenario.find("optimizationService"); service != scenario.end() && service->is_object()) {
        try {
            optimizer.set_fault(service_fault_from_name(service->value("fault", std::string("none"))));
        } catch (const std::exception &e) {
            throw ScenarioError(std::string("\"optimizationService\": ") + e.what());
        }
    }
    PvForecastService pv_forecast(scenario);

    DayFigures logged; // warnings and errors, counted from here on
    std::optional<DayFigures> logged_in_day;
    LogCount log_count(logged, options.log_echo, options.log_echo_level);

    Args args;
    args.host = "simulated-household";
    args.port = 4444;
    args.no_daemon = true;
    args.state_dir = work.path();
    args.opti_url = optimizer.base_url();
    args.pv_forecast_url = pv_forecast.base_url();
    RunnerHooks hooks;
    SimHub *raw = hub.get();
    hooks.hub_factory = [raw](const std::string &, int, const std::optional<std::string> &,
                              const std::optional<std::string> &) {
        return std::shared_ptr<hubkit::HubClient>(raw, [](hubkit::HubClient *) {});
    };
    hooks.pv_forecast_cache_dir = work.path();
    EMS *current = nullptr;
    int passes = 0;
    long cycles = 0;
    bool stopping = false;
    hooks.before_run = [&](EMS &ems) {
        current = &ems;
        ++passes;
    };
    hooks.after_pass = [&](int) { current = nullptr; };

    const auto wall_start = std::chrono::steady_clock::now();
    const long max_cycles = static_cast<long>((end - start) / CYCLE_PAUSE_S) + 1000;
    double next_hour = start + 3600, next_minute = start + 60;
    std::string failure;
    clock->before_sleep = [&](double seconds) {
        if (stopping || seconds <= 0)
            return;
        const double dt = std::min(seconds, end - clock->now());
        if (dt > 0)
            hub->with_household([&](Household &h) { meter->sample(h, dt); });
    };
    clock->on_sleep = [&](double seconds) {
        if (stopping)
            return;
        if (seconds == CYCLE_PAUSE_S && current && ++cycles > max_cycles)
            throw Hang{fmt::format("{} cycles without reaching the end of the run", max_cycles)};
        if (clock->now() >= next_minute) {
            next_minute += 60;
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
            if (wall > options.max_wall_s)
                throw Hang{fmt::format("more than {:.0f} s of wall-clock time", options.max_wall_s)};
        }
        if (options.progress && clock->now() >= next_hour) {
            options.progress(clock->now());
            next_hour += 3600;
        }
        if (clock->now() < end)
            return;
        stopping = true;
        // What the daemon logs while it shuts down (a session cut short at the end of the run) is not the day's.
        logged_in_day = logged;
        if (current)
            current->cleanup();
        throw DayOver{};
    };

    try {
        runner(args, hooks);
        failure = "the start-up sequence returned";
    } catch (const DayOver &) {
    } catch (const Hang &h) {
        failure = "hang: " + h.what;
    } catch (const ProcessExit &e) {
        failure = fmt::format("the daemon ended the process with status {}", e.status);
    } catch (const KeyboardInterrupt &) {
        failure = "an interrupt";
    } catch (const std::exception &e) {
        failure = fmt::format("an error out of the daemon: {}", e.what());
    } catch (...) {
        failure = "an exception of unknown type out of the daemon";
    }
    clock->before_sleep = nullptr;
    clock->on_sleep = nullptr;
    hub->meter = nullptr;

    DayFigures measured;
    hub->with_household([&](Household &h) {
        h.step_to(std::max(h.time(), std::min(clock->now(), end)));
        measured = meter->finish(h);
    });
    DayFigures &day_log = logged_in_day ? *logged_in_day : logged;
    measured.warnings = day_log.warnings;
    measured.errors = day_log.errors;
    measured.messages = std::move(day_log.messages);
    measured.cycles = cycles;
    measured.passes = passes;
    measured.failure = failure;
    forget_stateful_signal_data();
    return measured;
}

} // namespace

double scenario_day_start(const Json &scenario) {
    auto it = scenario.find("date");
    int y = 0, m = 0, d = 0;
    char extra = 0;
    if (it == scenario.end() || !it->is_string() ||
        std::sscanf(it->get<std::string>().c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &extra) != 3 || m < 1 || m > 12 ||
        d < 1 || d > 31)
        throw ScenarioError("a day scenario needs its \"date\" as \"YYYY-MM-DD\"");
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_isdst = -1;
    return from_local_tm(tm);
}

DayFigures run_household_day(const DayRunOptions &options) {
    Json scenario = load_scenario(options.scenario);
    scenario.merge_patch(options.scenario_patch);
    const double start = run_start(scenario, options.from_h);
    const double end = start + options.hours * 3600.0;
    const auto wall_start = std::chrono::steady_clock::now();
    DayFigures f =
        options.with_daemon ? daemon_day(scenario, start, end, options) : reference_day(scenario, start, end, options);
    f.scenario = options.scenario;
    f.description = scenario.value("description", std::string());
    f.date = scenario.value("date", std::string());
    f.with_daemon = options.with_daemon;
    f.start = start;
    f.end = end;
    f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    return f;
}

} // namespace quellis::sim
