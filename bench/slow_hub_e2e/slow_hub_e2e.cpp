// The consumption limit end to end against a hub slow to show a write: the quellisd and quellis-hubsim executables
// (any build's, so that two builds can be compared with the same probe) on the household at night under a limit of
// 4200 W, the car left at 16 A beside a heat pump limited by its power. Three scenarios, each with the hub carrying
// out every write MIN to MAX seconds after it answered it (--slow-hub), or at once without the flag:
//
//   swing   the sun and the house's own load swing every 4 s for 120 s (a June noon: much sun and little load, then
//           little sun and much load)
//   toggle  the limit toggles 5500 / 9000 W every 4 s for 90 s
//   step    the limit at 9000 W, then one step down to 4200 W, held for 40 s
//
// Each scenario runs after a lead-in of 20 s (the daemon starting, the car switched on within the limit). The figures
// are taken over the whole run, the lead-in included: how often the hub showed the car switched on, the charging
// sessions the daemon created and the warnings it logged, the seconds in which the controllable devices drew more
// than the limit leaves them (sampled every 0.1 s: their draw, less the PV's production beyond the house's own load,
// above the limit), the longest stretch above it, the highest excess and the energy the car took.
//
//   slow_hub_e2e --quellisd PATH --hubsim PATH --dir DIR [--scenario swing|toggle|step|all] [--slow-hub 1.5-3]
//                [--seed N]
//
// DIR receives the scenario file and each run's logs. Talks to 127.0.0.1 only. The exit status is 2 for a bad
// command line, 1 when a run could not be made.
#include "hubkit/hub_link.hpp"
#include "sim/limit_timeline.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace slow_hub_e2e {

using hubkit::HubLink;
using hubkit::Json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double E2E_LPC_W = 4200;
constexpr double E2E_LEAD_IN_S = 20;
constexpr double E2E_TAIL_S = 5;
constexpr auto E2E_SAMPLE = std::chrono::milliseconds(100);
// A draw above the limit by less than this is rounding.
constexpr double E2E_EXCESS_EPSILON_W = 1.0;

void usage(std::FILE *to) {
    std::fputs("usage: slow_hub_e2e --quellisd PATH --hubsim PATH --dir DIR [--scenario swing|toggle|step|all]\n"
               "                    [--slow-hub MIN-MAX] [--seed N]\n",
               to);
}

// A child process with its output in a file; stopped with SIGTERM (then SIGKILL) when it goes.
class Child {
public:
    Child(const std::string &bin, const std::vector<std::string> &args, const fs::path &out,
          const std::vector<std::pair<std::string, std::string>> &env = {}) {
        // Nothing of an earlier run's output is read as this one's.
        fs::remove(out);
        _pid = fork();
        if (_pid < 0)
            throw std::runtime_error("fork failed");
        if (_pid == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0)
                _exit(126);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            for (const auto &[name, value] : env)
                setenv(name.c_str(), value.c_str(), 1);
            std::vector<char *> argv{const_cast<char *>(bin.c_str())};
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            _exit(127);
        }
    }
    ~Child() { stop(std::chrono::seconds(10)); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // False once the process has ended by itself.
    bool running() {
        if (_pid <= 0)
            return false;
        int st = 0;
        if (waitpid(_pid, &st, WNOHANG) == 0)
            return true;
        _pid = -1;
        _status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    // SIGTERM, then SIGKILL after `grace`; the exit status (128 + signal when one ended it).
    int stop(std::chrono::milliseconds grace) {
        if (_pid <= 0)
            return _status;
        kill(_pid, SIGTERM);
        const auto until = Clock::now() + grace;
        int st = 0;
        while (waitpid(_pid, &st, WNOHANG) == 0) {
            if (Clock::now() >= until) {
                kill(_pid, SIGKILL);
                waitpid(_pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        _pid = -1;
        _status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return _status;
    }

private:
    pid_t _pid = -1;
    int _status = -1;
};

std::string read_text(const fs::path &file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int count_lines_with(const std::string &text, const std::string &what) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        n += line.find(what) != std::string::npos;
    return n;
}

// The port the simulated hub listens on, from the first line it writes.
int hub_port(const fs::path &out) {
    const std::string LISTENING = "listening on 127.0.0.1:";
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        const std::string text = read_text(out);
        if (const auto at = text.find(LISTENING); at != std::string::npos && text.find('\n', at) != std::string::npos)
            return std::stoi(text.substr(at + LISTENING.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("quellis-hubsim did not report its port: " + read_text(out));
}

struct Scenario {
    const char *name;
    const char *what;
    bool noon;          // a June noon; else the night
    double first_lpc_w; // the limit through the lead-in
    double length_s;    // after the lead-in
    // The change made `at_s` after the lead-in (called every sample; makes its change once per step).
    std::function<void(HubLink &, double at_s, int &step)> drive;
};

void set_state(HubLink &hub, const char *thing, const char *state, const Json &value) {
    hub.call("sim.set_state", {{"thing", thing}, {"state", state}, {"value", value}});
}

const Scenario SCENARIOS[] = {
    {"swing", "PV and house load swinging every 4 s, 120 s", true, E2E_LPC_W, 120,
     [](HubLink &hub, double at_s, int &step) {
         const int due = static_cast<int>(at_s / 4);
         if (due < step || at_s >= 120)
             return;
         const bool sunny = step % 2 == 0;
         hub.call("sim.set_site", {{"name", "cloudFactor"}, {"value", sunny ? 0.8 : 0.1}});
         hub.call("sim.set_site", {{"name", "baseLoadW"}, {"value", sunny ? 450 : 2450}});
         ++step;
     }},
    {"toggle", "limit toggling 5,500 / 9,000 W every 4 s, 90 s", false, E2E_LPC_W, 90,
     [](HubLink &hub, double at_s, int &step) {
         const int due = static_cast<int>(at_s / 4);
         if (due < step || at_s >= 90)
             return;
         set_state(hub, "gridop", "lpcValue", step % 2 == 0 ? 5500 : 9000);
         ++step;
     }},
    {"step", "one step down (9,000 to 4,200 W), then held 40 s", false, 9000, 40,
     [](HubLink &hub, double, int &step) {
         if (step > 0)
             return;
         set_state(hub, "gridop", "lpcValue", E2E_LPC_W);
         ++step;
     }},
};

struct Figures {
    int switched_on = 0;
    int sessions = 0;
    int warnings = 0;
    double above_s = 0;
    double longest_s = 0;
    double max_excess_w = 0;
    double car_kwh = 0;
};

struct Options {
    std::string quellisd, hubsim;
    fs::path dir;
    std::string scenario = "all";
    std::optional<std::pair<double, double>> slow;
    std::uint64_t seed = 1;
};

double state_w(HubLink &hub, const char *thing) {
    const Json v = hub.call("sim.get_state", {{"thing", thing}, {"state", "currentPower"}})["value"];
    return v.is_number() ? v.get<double>() : 0.0;
}

Figures run(const Options &o, const Scenario &s) {
    const std::string tag = fmt::format("{}-{}", s.name, o.slow ? "slow" : "normal");
    Json doc = quellis::sim::limited_night(
        {.lpc_w = s.first_lpc_w, .lpc_active = true, .left_at_a = 16, .power_limited_heat_pump = true});
    const fs::path scenario_file = o.dir / (tag + ".json");
    std::ofstream(scenario_file) << doc.dump();
    std::vector<std::string> hub_args{"--scenario", scenario_file.string(), "--port", "0", "--report-every", "0"};
    if (s.noon)
        hub_args.insert(hub_args.end(), {"--sun-date", "06-21", "--sun-hour", "13"});
    else
        hub_args.insert(hub_args.end(), {"--sun-hour", "22"});
    Child hub(o.hubsim, hub_args, o.dir / (tag + "-hubsim.log"));
    HubLink control("127.0.0.1", hub_port(o.dir / (tag + "-hubsim.log")));
    if (o.slow)
        control.call("sim.fault", {{"method", "execute_action"},
                                   {"kind", "slow"},
                                   {"times", 100000000},
                                   {"delaySeconds", o.slow->first},
                                   {"delayMaxSeconds", o.slow->second},
                                   {"seed", o.seed}});
    const fs::path state_dir = o.dir / (tag + "-state");
    fs::remove_all(state_dir);
    fs::create_directories(state_dir);
    const fs::path log = o.dir / (tag + "-quellisd.log");
    Child daemon(o.quellisd,
                 {"-n", "-v", "-H", "127.0.0.1", "-P", std::to_string(hub_port(o.dir / (tag + "-hubsim.log"))),
                  "--state-dir", state_dir.string()},
                 log, {{"TMPDIR", state_dir.string()}});

    Figures f;
    const auto begin = Clock::now();
    const double end_s = E2E_LEAD_IN_S + s.length_s + E2E_TAIL_S;
    bool was_on = false;
    int step = 0;
    double stretch_s = 0;
    double last_s = 0;
    for (double at_s = 0; at_s < end_s;) {
        if (at_s >= E2E_LEAD_IN_S)
            s.drive(control, at_s - E2E_LEAD_IN_S, step);
        const bool on = control.call("sim.get_state", {{"thing", "wallbox"}, {"state", "power"}})["value"] == true;
        f.switched_on += on && !was_on;
        was_on = on;
        const double car_w = state_w(control, "wallbox");
        const double controllable_w =
            car_w + state_w(control, "heatpump") + state_w(control, "heatingrod") + state_w(control, "battery");
        const double pv_w = -state_w(control, "pv");
        const double import_w = state_w(control, "grid");
        const double house_w = import_w + pv_w - controllable_w;
        const Json lpc = control.call("sim.get_state", {{"thing", "gridop"}, {"state", "lpcValue"}})["value"];
        const double excess_w = controllable_w - std::max(0.0, pv_w - house_w) - lpc.get<double>();
        const double now_s = std::chrono::duration<double>(Clock::now() - begin).count();
        f.car_kwh += car_w * (now_s - last_s) / 3.6e6;
        if (excess_w > E2E_EXCESS_EPSILON_W) {
            f.above_s += now_s - last_s;
            stretch_s += now_s - last_s;
            f.longest_s = std::max(f.longest_s, stretch_s);
            f.max_excess_w = std::max(f.max_excess_w, excess_w);
        } else {
            stretch_s = 0;
        }
        last_s = now_s;
        std::this_thread::sleep_for(E2E_SAMPLE);
        at_s = std::chrono::duration<double>(Clock::now() - begin).count();
    }
    if (!daemon.running())
        throw std::runtime_error("quellisd ended during the run: " + read_text(log));
    daemon.stop(std::chrono::seconds(10));
    const std::string text = read_text(log);
    f.sessions = count_lines_with(text, "Creating charging session");
    f.warnings = count_lines_with(text, "WARNING");
    return f;
}

std::optional<std::pair<double, double>> slow_arg(const std::string &text) {
    const auto dash = text.find('-');
    if (dash == std::string::npos)
        return std::nullopt;
    try {
        const double lo = std::stod(text.substr(0, dash));
        const double hi = std::stod(text.substr(dash + 1));
        if (lo < 0 || hi < lo || hi > 60)
            return std::nullopt;
        return std::pair{lo, hi};
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

int main_of(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--quellisd" && has_value) {
            o.quellisd = argv[++i];
        } else if (a == "--hubsim" && has_value) {
            o.hubsim = argv[++i];
        } else if (a == "--dir" && has_value) {
            o.dir = argv[++i];
        } else if (a == "--scenario" && has_value) {
            o.scenario = argv[++i];
        } else if (a == "--slow-hub" && has_value) {
            o.slow = slow_arg(argv[++i]);
            if (!o.slow) {
                usage(stderr);
                return 2;
            }
        } else if (a == "--seed" && has_value) {
            o.seed = std::strtoull(argv[++i], nullptr, 10);
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (o.quellisd.empty() || o.hubsim.empty() || o.dir.empty()) {
        usage(stderr);
        return 2;
    }
    fs::create_directories(o.dir);
    o.dir = fs::absolute(o.dir);
    std::printf("| scenario | hub | car switched on | charging sessions created | warnings | s above the limit | "
                "longest stretch s | highest excess W | car kWh |\n|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    bool any = false;
    for (const auto &s : SCENARIOS) {
        if (o.scenario != "all" && o.scenario != s.name)
            continue;
        any = true;
        const Figures f = run(o, s);
        std::printf("| %s | %s | %d | %d | %d | %.1f | %.1f | %.0f | %.2f |\n", s.what,
                    o.slow ? fmt::format("slow {:g}-{:g} s", o.slow->first, o.slow->second).c_str() : "normal",
                    f.switched_on, f.sessions, f.warnings, f.above_s, f.longest_s, f.max_excess_w, f.car_kwh);
        std::fflush(stdout);
    }
    if (!any) {
        usage(stderr);
        return 2;
    }
    return 0;
}

} // namespace slow_hub_e2e
} // namespace

int main(int argc, char **argv) {
    try {
        return slow_hub_e2e::main_of(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "slow_hub_e2e: %s\n", e.what());
        return 1;
    }
}
