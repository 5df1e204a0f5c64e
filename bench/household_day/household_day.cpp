// Whole simulated days of the full household, with quellisd controlling it and without, as one table.
//
//   household_day [--from HOUR] [--hours N] [--jobs N] [--no-reference] [--log [LEVEL]] [--patch JSON] [DAY...]
//
// Each day (a scenario of sim/scenarios with a "date"; by default the six day scenarios) runs in a child process of
// its own, so nothing the daemon keeps process-wide (signals, warnings said once) carries over from one day to the
// next. With the daemon the day goes through quellisd's real start-up with every controller, against the simulated
// hub and the simulated optimisation and PV forecast services on loopback, on a clock that only moves while the
// daemon pauses; without it every appliance keeps to its own default. The figures depend on nothing but the
// scenario; the wall time depends on the machine (and on --jobs, which runs days side by side). The exit status is 1
// when a run did not reach its end (an error out of the daemon, the process ending, a hang).
//
// By default the five what-if runs follow the six days: day_sunny_mode2 (the sunny day with the car home from 09:00,
// charging from PV surplus alone), day_cloudy_rod_first (the cloudy day with the heating rod first in the priority
// list and a minimum of 2 kW), day_sunny_late_car (the sunny day with the car home at 19:00 with 10 %, asking for
// 100 % by 07:00 on automatic phase switching), day_sunny_cp_off (the sunny day with the charge point going off by
// itself at 20:00 while the car charges) and day_sunny_mode2_no_battery (day_sunny_mode2 without the home battery).
#include "sim/household_day.hpp"
#include "child_run.hpp"
#include "quellis/platform/clock.hpp"
#include "sim/household.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using quellis::sim::DayFigures;
using quellis::sim::DayRunOptions;

const std::vector<std::string> DEFAULT_DAYS = {
    "day_sunny_summer", "day_cloudy", "day_winter", "day_negative_prices", "day_grid_limits", "day_service_down",
    // What-if runs: a day above with one thing changed.
    "day_sunny_mode2", "day_cloudy_rod_first", "day_sunny_late_car", "day_sunny_cp_off", "day_sunny_mode2_no_battery"};

struct Settings {
    double from_h = 0;
    // To 07:00 the next morning: the deadline of the car that comes home in the evening.
    double hours = 31;
    int jobs = 1;
    bool reference = true;
    bool log = false;
    quellis::Level log_level = quellis::Level::WARNING;
    quellis::Json patch = quellis::Json::object();
    std::vector<std::string> days;
};

void usage(std::FILE *out) {
    std::fputs("usage: household_day [--from HOUR] [--hours N] [--jobs N] [--no-reference] [--log [LEVEL]]\n"
               "                     [--patch JSON] [DAY...]\n"
               "  DAY          a day scenario of sim/scenarios or a path (default: the six day scenarios and\n"
               "               the what-if runs day_sunny_mode2, day_cloudy_rod_first, day_sunny_late_car,\n"
               "               day_sunny_cp_off and day_sunny_mode2_no_battery)\n"
               "  --from HOUR  start at this local hour of the day (default 0)\n"
               "  --hours N    run N hours (default 31: from midnight to the car's deadline, 07:00 the next day)\n"
               "  --jobs N     run N days at a time (default 1; the wall times then share the machine)\n"
               "  --no-reference  leave out the runs without the daemon\n"
               "  --log [LEVEL]  write the daemon's log records to standard error as they come: WARNING and above,\n"
               "               or from LEVEL (DEBUG, INFO, ...) on, which slows the run down\n"
               "  --patch JSON  a JSON merge patch for every day's scenario, e.g.\n"
               "               '{\"things\": {\"battery\": {\"states\": {\"batteryLevel\": 12}}}}'\n",
               out);
}

std::optional<double> number_arg(const char *text) {
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::string short_name(const std::string &scenario) {
    std::string name = scenario;
    if (auto slash = name.rfind('/'); slash != std::string::npos)
        name = name.substr(slash + 1);
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
        name.resize(name.size() - 5);
    if (name.rfind("day_", 0) == 0)
        name = name.substr(4);
    return name;
}

std::string hh_mm(double t) {
    std::tm tm = quellis::local_tm(t);
    return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

std::string limit_cell(const quellis::sim::LimitFigures &limit) {
    if (limit.active_s <= 0)
        return "-";
    if (limit.above_s <= 0)
        return fmt::format("0 of {:.0f}", limit.active_s);
    return fmt::format("{:.0f} of {:.0f}", limit.above_s, limit.active_s);
}

// Every second above the consumption limit, settling or not, and the pulses under it.
std::string lpc_raw_cell(const DayFigures &day) {
    if (day.lpc.active_s <= 0)
        return "-";
    return fmt::format("{:.1f} / {}", day.lpc.raw_s, day.lpc_pulses);
}

std::string relays_cell(const DayFigures &day) {
    std::string cell;
    for (const auto &relay : day.relays)
        cell += (cell.empty() ? "" : " / ") + std::to_string(relay.switchings);
    return cell.empty() ? "-" : cell;
}

std::string car_level(const std::optional<double> &pct) {
    return pct ? fmt::format("{:.0f} %", *pct) : "?";
}

std::string promise_cell(const DayFigures &day) {
    const auto &car = day.car;
    // PV-optimised: the level at the deadline shows a car charged past its target, or short of it.
    const std::string at_deadline =
        car.level_at_deadline_pct && car.deadline
            ? fmt::format(" ({:.0f} % at {})", *car.level_at_deadline_pct, hh_mm(*car.deadline))
            : "";
    if (car.verdict == "yes" || car.verdict == "late")
        return fmt::format("{}, {:.0f} % at {}{}", car.verdict, car.mode == 1 ? car.target_pct : 100.0,
                           hh_mm(*car.goal_reached_at), at_deadline);
    if (car.verdict == "open" && car.deadline)
        return fmt::format("open, {:.0f} % by {}", car.target_pct, hh_mm(*car.deadline));
    if (car.verdict == "no" && car.deadline)
        return fmt::format("no, {:.0f} % by {}{}", car.target_pct, hh_mm(*car.deadline), at_deadline);
    return car.verdict;
}

// One row of the table.
std::string row(const DayFigures &day) {
    const std::string failed = day.failure.empty() ? "" : " (failed)";
    return fmt::format(
        "| {} | {}{} | {:.1f} | {:.0f} % | {:.1f} | {:.1f} | {} | {} | {} | {} | {} | {} | {} | {} | {} / {} | {} | "
        "{:.1f} ({} → {}) | {} | {:.2f} | {} | {:.1f} |",
        day.with_daemon ? short_name(day.scenario) : "", day.with_daemon ? "quellisd" : "none", failed, day.pv_kwh,
        day.self_consumption * 100.0, day.import_kwh, day.export_kwh, limit_cell(day.lpc), lpc_raw_cell(day),
        limit_cell(day.lpp), relays_cell(day), day.sg_ready_changes, day.rod_setpoint_changes, day.phase_switchings,
        day.current_changes, day.feed_in_limit_writes, day.consumption_limit_writes, day.level_writes,
        day.car.energy_kwh, car_level(day.car.level_start_pct), car_level(day.car.level_end_pct), promise_cell(day),
        day.battery_cycles, day.with_daemon ? fmt::format("{} / {}", day.warnings, day.errors) : "-", day.wall_s);
}

// What a reader should know besides the row: failures, broken hard rules, what was logged.
std::vector<std::string> notes(const DayFigures &day) {
    std::vector<std::string> out;
    const std::string who = short_name(day.scenario) + (day.with_daemon ? "" : " without control");
    if (!day.failure.empty())
        out.push_back(fmt::format("{}: the run ended early: {}", who, day.failure));
    for (const auto &[name, limit] : {std::pair{"LPC", &day.lpc}, std::pair{"LPP", &day.lpp}})
        if (limit->above_s > 0)
            out.push_back(fmt::format("{}: above the grid operator's {} for {:.0f} s after settling, by up to {:.0f} W",
                                      who, name, limit->above_s, limit->worst_w));
    for (const auto &relay : day.relays)
        if (relay.early_switch_offs > 0)
            out.push_back(fmt::format("{}: {} switched off {} times within its minimum on-time of {:.0f} s", who,
                                      relay.name, relay.early_switch_offs, relay.min_on_time_s));
    if (day.rod.runs > 0) {
        const auto shortest = [](int count, double s) {
            return count > 0 ? fmt::format(", shortest {:.0f} s", s) : "";
        };
        out.push_back(fmt::format(
            "{}: the heating rod ran {} times ({} runs shorter than {:.0f} min{}, {} pauses shorter than {:.0f} "
            "min{}), "
            "its external control switched {} times, {:.2f} kWh from the battery while it drew power",
            who, day.rod.runs, day.rod.short_runs, quellis::sim::SHORT_RUN_S / 60,
            shortest(day.rod.short_runs, day.rod.shortest_run_s), day.rod.short_pauses, quellis::sim::SHORT_RUN_S / 60,
            shortest(day.rod.short_pauses, day.rod.shortest_pause_s), day.rod.control_switchings, day.rod.battery_kwh));
    }
    if (day.short_boosts > 0)
        out.push_back(fmt::format("{}: {} boosts of the heat pump ended within its minimum on-time of {:.0f} s", who,
                                  day.short_boosts, day.boost_min_on_time_s));
    static const char *const STATES[] = {"", "INITIALIZED", "RUNNING", "SUCCESS", "INTERRUPTED", "FAILED", "PENDING"};
    if (day.with_daemon && day.car.session_state && *day.car.session_state >= 1 && *day.car.session_state <= 6)
        out.push_back(fmt::format("{}: the last charging-session record on the hub says {}", who,
                                  STATES[*day.car.session_state]));
    if (day.feed_in_limit_writes > 0)
        out.push_back(fmt::format("{}: {} writes of a feed-in limit, {} of them not in whole watts", who,
                                  day.feed_in_limit_writes, day.feed_in_limits_not_whole));
    if (day.battery_to_grid_s > 0)
        out.push_back(fmt::format("{}: the battery discharged into the grid for {:.0f} s", who, day.battery_to_grid_s));
    if (day.car.currents_outside_limits > 0)
        out.push_back(fmt::format("{}: {} charging currents outside {:.0f} to {:.0f} A", who,
                                  day.car.currents_outside_limits, day.car.min_current_a, day.car.current_limit_a));
    if (day.with_daemon) {
        std::vector<std::pair<long, std::string>> logged;
        for (const auto &[message, count] : day.messages)
            logged.emplace_back(count, message);
        std::stable_sort(logged.begin(), logged.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        if (logged.size() > 6)
            logged.resize(6);
        for (const auto &[count, message] : logged)
            out.push_back(fmt::format("{}: {} × {}", who, count, message));
    }
    return out;
}

std::string machine() {
    std::string model;
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return fmt::format("{} × {}, load average {:.1f} at the start", std::thread::hardware_concurrency(),
                       model.empty() ? "unknown CPU" : model, load);
}

// Runs one day in a child process; what it writes back is the finished row and its notes, one per line.
ChildRun start_day(const Settings &settings, const std::string &scenario, bool with_daemon) {
    return start_child_run("household_day", [&] {
        DayRunOptions options;
        options.scenario = scenario;
        options.from_h = settings.from_h;
        options.hours = settings.hours;
        options.with_daemon = with_daemon;
        options.log_echo = settings.log ? stderr : nullptr;
        options.log_echo_level = settings.log_level;
        options.scenario_patch = settings.patch;
        if (isatty(STDERR_FILENO) && settings.jobs == 1)
            options.progress = [&](double t) {
                std::fprintf(stderr, "\r  %s%s %s ", short_name(scenario).c_str(),
                             with_daemon ? "" : " without control", hh_mm(t).c_str());
                std::fflush(stderr);
            };
        std::string text;
        bool failed = true;
        try {
            DayFigures day = quellis::sim::run_household_day(options);
            failed = !day.failure.empty();
            text = row(day) + "\n";
            for (const auto &note : notes(day))
                text += note + "\n";
        } catch (const std::exception &e) {
            text = fmt::format("| {} | {} (failed) |\n{}: {}\n", short_name(scenario),
                               with_daemon ? "quellisd" : "none", short_name(scenario), e.what());
        }
        if (options.progress)
            std::fputs("\r\033[K", stderr);
        return ChildResult{text, failed ? 3 : 0};
    });
}

void finish(ChildRun &child) {
    finish_child_run(child);
    if (child.output.empty())
        child.output = fmt::format("| ? | (the run ended without a result: {}) |\n", child.ended);
}

} // namespace

int main(int argc, char **argv) {
    // Slots and daily boundaries follow local time; use a zone with DST unless one is given.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 0);
    tzset();
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char *what) {
            std::optional<double> v = i + 1 < argc ? number_arg(argv[i + 1]) : std::nullopt;
            if (!v) {
                std::fprintf(stderr, "household_day: %s takes a number\n", what);
                usage(stderr);
                std::exit(2);
            }
            ++i;
            return *v;
        };
        if (arg == "--from")
            settings.from_h = value("--from");
        else if (arg == "--hours")
            settings.hours = value("--hours");
        else if (arg == "--jobs")
            settings.jobs = static_cast<int>(value("--jobs"));
        else if (arg == "--patch") {
            if (i + 1 >= argc || !(settings.patch = quellis::Json::parse(argv[i + 1], nullptr, false)).is_object()) {
                std::fputs("household_day: --patch takes a JSON object\n", stderr);
                return 2;
            }
            ++i;
        } else if (arg == "--no-reference")
            settings.reference = false;
        else if (arg == "--log") {
            settings.log = true;
            if (i + 1 < argc)
                if (auto level = quellis::parse_level(argv[i + 1])) {
                    settings.log_level = *level;
                    ++i;
                }
        } else if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "household_day: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        } else
            settings.days.push_back(arg);
    }
    if (settings.from_h < 0 || settings.from_h >= 24 || settings.hours <= 0 || settings.hours > 48 ||
        settings.jobs < 1 || settings.jobs > 64) {
        std::fputs("household_day: --from takes 0 to 24, --hours up to 48, --jobs 1 to 64\n", stderr);
        return 2;
    }
    if (settings.days.empty())
        settings.days = DEFAULT_DAYS;

    std::printf("Simulated household days (%s h from %02d:%02d), %s\n\n", fmt::format("{:g}", settings.hours).c_str(),
                static_cast<int>(settings.from_h), static_cast<int>(std::lround(settings.from_h * 60)) % 60,
                machine().c_str());
    std::puts(
        "| day | control | PV kWh | self-use | import kWh | export kWh | LPC s | LPC raw s / pulses | LPP s | "
        "relays | SG-Ready changes | rod set-points | phase switchings | current changes | limit writes (feed-in / "
        "consumption) | car level writes | car kWh (level) | as the mode promised | battery cycles | warn / err | "
        "wall s |");
    std::puts("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|");
    std::fflush(stdout);

    struct Run {
        std::string scenario;
        bool with_daemon;
        ChildRun child;
    };
    std::vector<Run> runs;
    for (const auto &day : settings.days) {
        runs.push_back({day, true, {}});
        if (settings.reference)
            runs.push_back({day, false, {}});
    }
    // Days go out in order and their rows come back in order; at most `jobs` children at a time.
    std::vector<std::string> all_notes;
    bool all_ok = true;
    std::size_t next = 0;
    for (std::size_t printed = 0; printed < runs.size(); ++printed) {
        while (next < runs.size() && next < printed + static_cast<std::size_t>(settings.jobs)) {
            runs[next].child = start_day(settings, runs[next].scenario, runs[next].with_daemon);
            ++next;
        }
        finish(runs[printed].child);
        all_ok = all_ok && runs[printed].child.ok;
        const std::string &out = runs[printed].child.output;
        const std::size_t line_end = out.find('\n');
        std::fputs(out.substr(0, line_end + 1).c_str(), stdout);
        std::fflush(stdout);
        if (line_end != std::string::npos && line_end + 1 < out.size())
            all_notes.push_back(out.substr(line_end + 1));
    }
    if (!all_notes.empty()) {
        std::puts("");
        for (const auto &n : all_notes)
            std::fputs(n.c_str(), stdout);
    }
    // The figures are no verdict; a run that did not reach its end is.
    return all_ok ? 0 : 1;
}
