// What one control cycle of the daemon costs, against the simulated household in process.
//
// Each run starts the daemon the way quellisd does (run_pass: connect, wait for the use cases, create and
// register the devices and controllers), lets a few cycles pass so the first-cycle work (initialisation, the
// first rescheduling) is behind it, and then times cycle after cycle of the main loop itself. The process clock
// stands still while a cycle works; the 0.5 s pause at its end only moves it on, so the pause costs nothing
// and marks where one cycle ends and the next begins.
//
// Every hub answer travels as JSON text, as over the websocket: the simulated hub's answer is written as a
// JSON-RPC frame and read back by the hub client's frame reader, and every request is written as its frame
// (TimedHub). cycle_in_memory runs without the text, as the tests and the simulated household days do.
// cycle_prices gives both price devices a series of 192 or 384 entries (two and four days of slots); "steady"
// leaves it as it is, "changing" changes its last price every cycle, so that the whole series is read, built and
// compared each time. QUELLIS_BENCH_CYCLES=N times N cycles per benchmark instead of as many as Google Benchmark
// chooses.
//
// The daemon's state directory is a fresh one under scratch/ beside this executable, removed at the end, and the cloud
// services point to a closed loopback port: a benchmark writes nothing outside its scratch directory and asks nothing
// of the network.
//
// Figures per cycle, besides the time:
//   hub_req   requests the daemon sent to the hub (the label lists them per method)
//   in_hub    time spent inside the simulated hub answering them, writing the answers' text included (a real hub
//             does this on its own)
//   daemon    the rest: the daemon's own work (wall-clock time)
//   instr     the daemon's own instructions (the hub's left out), where the processor's counter can be read
//             (perf_event_open); scripts/bench also counts them with callgrind. Instructions are not CPU time: here
//             the caches stay warm from one cycle to the next, where the daemon over the websocket meets them cold
//             after each 0.5 s pause, and a slower or busier host makes the same instructions cost more. The CPU a
//             household feels is what bench/footprint measures.
//   log_warn  log records at WARNING or above (the daemon's default level; they go to /dev/null unless
//             QUELLIS_BENCH_LOG=1)
#include "quellis/ems/ems.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/startup.hpp"
#include "sim/household_day.hpp"
#include "sim/sim_hub.hpp"
#include "timed_hub.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace quellis::bench {

namespace {

// Time stands still while the daemon works; a pause moves it on and tells whoever listens.
class CycleClock final : public Clock {
public:
    explicit CycleClock(double start_epoch) : _now(start_epoch) {}
    double now() const override { return _now; }
    double monotonic() const override { return _mono; }
    void sleep(double seconds) override {
        if (seconds > 0) {
            _now += seconds;
            _mono += seconds;
        }
        if (on_pause)
            on_pause(seconds);
    }
    std::function<void(double seconds)> on_pause;

private:
    double _now;
    double _mono = 1000.0;
};

// Ends the main loop from inside the pause. Not a std::exception, so the loop's error handling lets it pass.
struct StopCycles {};

// Cycles before the timing starts: the first one initialises and reschedules.
constexpr int WARM_UP_CYCLES = 3;

// 2026-06-15 11:00 local time: the sun is up, so the PV paths of a cycle have work to do.
double start_epoch() {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 6 - 1;
    tm.tm_mday = 15;
    tm.tm_hour = 11;
    tm.tm_isdst = -1;
    return from_local_tm(tm);
}

const Json &scenario(const std::string &name) {
    static std::map<std::string, Json> cache;
    auto it = cache.find(name);
    if (it == cache.end())
        it = cache.emplace(name, sim::Household::load_scenario_file(sim::Household::scenario_path(name))).first;
    return it->second;
}

// Counts what reaches it and writes it to a stream (or nowhere).
class CountingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit CountingSink(std::FILE *echo) : _echo(echo) {}
    long count = 0;

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        ++count;
        if (_echo) {
            std::fwrite(msg.payload.data(), 1, msg.payload.size(), _echo);
            std::fputc('\n', _echo);
        }
    }
    void flush_() override {
        if (_echo)
            std::fflush(_echo);
    }

private:
    std::FILE *_echo;
};

// A private state directory for the daemon, made under scratch/ beside the executable and removed with the object.
class ScratchStateDir {
public:
    ScratchStateDir() : _path(quellis::sim::make_scratch_dir("cycle_bench")) {}
    ~ScratchStateDir() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    ScratchStateDir(const ScratchStateDir &) = delete;
    ScratchStateDir &operator=(const ScratchStateDir &) = delete;
    const std::string &path() const { return _path; }

private:
    std::string _path;
};

// Where no service answers: the rescheduling fails at once instead of asking the network.
constexpr const char *BENCH_NO_SERVICE_URL = "http://127.0.0.1:1/";

std::shared_ptr<CountingSink> &log_sink() {
    static std::shared_ptr<CountingSink> sink;
    return sink;
}

// As the daemon logs by default: WARNING and above.
void set_up_logging() {
    const char *echo = std::getenv("QUELLIS_BENCH_LOG");
    log_sink() = std::make_shared<CountingSink>(echo && *echo && std::string(echo) != "0" ? stderr : nullptr);
    Logger &log = get_logger("quellis");
    log.clear_handlers();
    log.set_level(Level::WARNING);
    log.add_handler(std::make_shared<Handler>(log_sink(), Level::WARNING, std::make_unique<SafeFormatter>()));
}

std::string per_method_label(const std::map<std::string, long> &counts, double cycles) {
    std::string label;
    for (const auto &[method, n] : counts) {
        if (!label.empty())
            label += ' ';
        label += fmt::format("{}={:.3g}", method, static_cast<double>(n) / cycles);
    }
    return label;
}

// What a benchmark runs: the scenario, whether answers travel as text, and changes to the household.
struct Setup {
    std::string scenario;
    bool through_text = true;
    // Price series entries of both price devices; 0 keeps the household's own.
    int price_entries = 0;
    // The last price of the series changes every cycle.
    bool prices_change = false;
};

// `entries` prices of 15-minute slots from the local midnight of `t`, keyed by their start in UTC; the last one
// `last`.
Json price_series(double t, int entries, double last) {
    std::tm day = local_tm(t);
    day.tm_hour = 0;
    day.tm_min = 0;
    day.tm_sec = 0;
    day.tm_isdst = -1;
    const double start = from_local_tm(day);
    Json series = Json::object();
    for (int i = 0; i < entries; ++i) {
        std::time_t slot = static_cast<std::time_t>(start) + static_cast<std::time_t>(i) * 900;
        std::tm utc{};
        gmtime_r(&slot, &utc);
        char key[32];
        std::strftime(key, sizeof key, "%Y-%m-%dT%H:%M:%SZ", &utc);
        series[key] = i + 1 == entries ? last : 22.0 + std::fmod(i * 1.37, 9.0);
    }
    return series;
}

void set_prices(sim::SimHub &hub, double t, int entries, double last) {
    Json series = price_series(t, entries, last);
    for (const char *key : {"tariff", "epex"})
        hub.override_state(hub.id_of(key), "priceSeries", series);
}

void run_cycles(benchmark::State &state, const std::string &name, const Setup &setup) {
    auto clock = std::make_shared<CycleClock>(start_epoch());
    ScopedClock clock_guard(clock);
    auto sim_hub = std::make_shared<sim::SimHub>(scenario(setup.scenario));
    auto hub = std::make_shared<TimedHub>(sim_hub, setup.through_text);
    if (setup.price_entries > 0)
        set_prices(*sim_hub, clock->now(), setup.price_entries, 30.0);
    HubFactory factory = [hub](const std::string &, int, const std::optional<std::string> &,
                               const std::optional<std::string> &) -> std::shared_ptr<hubkit::HubClient> {
        return hub;
    };

    const ScratchStateDir state_dir;
    Args args;
    args.host = "simulated-household";
    args.state_dir = state_dir.path();
    args.opti_url = BENCH_NO_SERVICE_URL;
    args.pv_forecast_url = BENCH_NO_SERVICE_URL;
    RunnerHooks hooks;
    hooks.hub_factory = factory;
    hooks.pv_forecast_cache_dir = state_dir.path();
    InstructionCounter counter;
    const bool callgrind = under_callgrind();
    int pauses = 0;
    bool timing = false;
    bool stopped = false;
    long warnings_at_start = 0;
    std::uint64_t instructions_at_start = 0, instructions_at_end = 0;
    std::chrono::steady_clock::time_point timing_start, timing_end;
    hooks.before_run = [&](EMS &ems) {
        clock->on_pause = [&](double seconds) {
            if (stopped || seconds != EMS::update_interval)
                return;
            if (++pauses < WARM_UP_CYCLES)
                return;
            if (!timing) {
                timing = true;
                sim_hub->reset_request_counts();
                hub->reset();
                hub->count_instructions(true, &counter);
                warnings_at_start = log_sink()->count;
                if (callgrind)
                    callgrind_toggle_collect();
                instructions_at_start = counter.read();
                timing_start = std::chrono::steady_clock::now();
            }
            if (setup.prices_change) {
                // The hub's work, as the household's own price changes would be.
                hub->as_hub_work([&] { set_prices(*sim_hub, clock->now(), setup.price_entries, 30.0 + pauses % 2); });
            }
            if (!state.KeepRunning()) {
                timing_end = std::chrono::steady_clock::now();
                instructions_at_end = counter.read();
                if (callgrind) {
                    callgrind_toggle_collect();
                    callgrind_dump(fmt::format("{} cycles={}", name, state.iterations()));
                }
                hub->count_instructions(false, nullptr);
                stopped = true;
                ems.cleanup();
                throw StopCycles{};
            }
        };
    };
    try {
        run_pass(args, hooks);
    } catch (const StopCycles &) {
    }
    clock->on_pause = nullptr;
    if (!stopped) {
        state.SkipWithError(timing ? "the main loop ended before the benchmark did"
                                   : "the daemon did not reach its main loop");
        return;
    }

    double cycles = static_cast<double>(state.iterations());
    double wall_s = std::chrono::duration<double>(timing_end - timing_start).count();
    auto per_cycle = benchmark::Counter::kAvgIterations;
    state.counters["hub_req"] = benchmark::Counter(static_cast<double>(sim_hub->total_requests()), per_cycle);
    state.counters["in_hub"] = benchmark::Counter(hub->inner_s(), per_cycle);
    state.counters["daemon"] = benchmark::Counter(wall_s - hub->inner_s(), per_cycle);
    if (counter.available())
        state.counters["instr"] = benchmark::Counter(
            static_cast<double>(instructions_at_end - instructions_at_start - hub->inner_instructions()), per_cycle);
    state.counters["log_warn"] =
        benchmark::Counter(static_cast<double>(log_sink()->count - warnings_at_start), per_cycle);
    state.SetLabel(per_method_label(sim_hub->request_counts(), cycles));
}

// Every benchmark of this file, registered by main.
void register_benchmarks() {
    const std::pair<std::string, Setup> table[] = {
        {"cycle/pv_only", {"pv_only"}},
        {"cycle/full_household", {"full_household"}},
        {"cycle/large_household", {"large_household"}},
        {"cycle_in_memory/full_household", {"full_household", false}},
        {"cycle_prices/192/steady", {"full_household", true, 192, false}},
        {"cycle_prices/384/steady", {"full_household", true, 384, false}},
        {"cycle_prices/192/changing", {"full_household", true, 192, true}},
        {"cycle_prices/384/changing", {"full_household", true, 384, true}},
    };
    // A fixed number of cycles instead of Google Benchmark's own choice (scripts/bench, under callgrind).
    const char *cycles = std::getenv("QUELLIS_BENCH_CYCLES");
    const long fixed = cycles ? std::strtol(cycles, nullptr, 10) : 0;
    for (const auto &[name, setup] : table) {
        auto *b = benchmark::RegisterBenchmark(name.c_str(), run_cycles, name, setup)->Unit(benchmark::kMicrosecond);
        if (fixed > 0)
            b->Iterations(fixed);
    }
}

} // namespace

} // namespace quellis::bench

int main(int argc, char **argv) {
    // Slots and daily boundaries follow local time; use a zone with DST unless one is given.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 0);
    tzset();
    quellis::bench::set_up_logging();
    quellis::bench::register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
