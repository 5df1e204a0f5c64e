// quellis-hubsim: the simulated household served over the hub's websocket protocol, in real time.
//
//   quellis-hubsim --scenario sim/scenarios/full_household.json --port 0
//
// The first line on stdout is "listening on 127.0.0.1:PORT" (flushed), so a test or script that asked
// for port 0 learns the port. SIGINT and SIGTERM stop the server cleanly.
//
// With --cloud-services it also serves the simulated optimisation service and public PV forecast service over
// HTTP on loopback; their base URLs follow on the next two lines ("optimizer http://127.0.0.1:PORT/" and
// "pv-forecast http://127.0.0.1:PORT/"), for quellisd's --opti-url and --pv-forecast-url.
//
// The figures lines (every --report-every seconds and one on the way out) are short lines for a person;
// --report-json prints the figures as one JSON object instead, for scripts, with the bursts of requests the hub saw
// ("requestBursts"): a client's cycle, as a request that comes BURST_GAP_S or more after the one before opens the
// next; SIGUSR1 prints a figures line at once (a script that reads the figures at a moment of its choosing needs no
// figures every fraction of a second, which would wake the machine it measures). --record-requests writes down every
// request (its time in seconds since the start, its method and its parameters' JSON text, separated by tabs, a line
// each), which bench/minimal_client replays. --sun-hour puts the sun and the weather at another hour of the day,
// --sun-date on another day of the year (a summer day in December), while
// the time stamps, slots and prices stay on the clock.
#include "sim/cloud_services.hpp"
#include "sim/sim_hub.hpp"
#include "sim/ws_server.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <utility>

namespace {

struct Options {
    int port = 0;
    std::string scenario = quellis::sim::Household::scenario_path("full_household");
    std::string user;
    std::string password;
    double report_every_s = 60;
    bool report_json = false;
    std::optional<double> sun_hour;
    std::string sun_date; // "MM-DD"
    bool cloud_services = false;
    std::string opti_user;
    std::string opti_password;
    std::string record_requests;
};

// Answers through the simulated hub; counts the bursts of requests and writes every request down when asked. Called
// on the server's one thread; the bursts are read by the reporter's.
class WatchingHandler final : public quellis::sim::WireHandler {
public:
    // A request this long after the one before opens a burst: a client's cycle (the daemon pauses 0.5 s between
    // cycles, its requests in a cycle follow each other within milliseconds).
    static constexpr double BURST_GAP_S = 0.2;

    WatchingHandler(quellis::sim::SimHub &hub, std::FILE *record) : _hub(hub), _record(record) {}

    quellis::sim::WireReply handle(const std::string &method, const quellis::sim::WireJson &params) override {
        const auto now = std::chrono::steady_clock::now();
        if (_requests == 0 || now - _last >= std::chrono::duration<double>(BURST_GAP_S))
            ++_bursts;
        ++_requests;
        _last = now;
        if (_record != nullptr)
            std::fprintf(_record, "%.6f\t%s\t%s\n", std::chrono::duration<double>(now - _start).count(), method.c_str(),
                         params.dump().c_str());
        return _hub.handle(method, params);
    }
    quellis::sim::WireReply handshake_reply() override { return _hub.handshake_reply(); }
    bool refuse_connections() const override { return _hub.refuse_connections(); }
    bool hang_upgrades() const override { return _hub.hang_upgrades(); }

    long bursts() const { return _bursts; }

private:
    quellis::sim::SimHub &_hub;
    std::FILE *_record;
    const std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point _last;
    std::uint64_t _requests = 0;
    std::atomic<long> _bursts = 0;
};

std::string figures_text(quellis::sim::SimHub &hub, const WatchingHandler &watch, bool json) {
    if (json) {
        quellis::Json f = hub.figures_json();
        f.erase("deviceWh");
        f["requestBursts"] = watch.bursts();
        return "figures " + f.dump();
    }
    std::string line;
    hub.with_household([&](quellis::sim::Household &h) { line = summary_line(h.power_summary()); });
    return "figures " + line;
}

// A figures line on stdout, whole, whichever thread prints it.
void print_figures(quellis::sim::SimHub &hub, const WatchingHandler &watch, bool json) {
    static std::mutex printing;
    const std::string line = figures_text(hub, watch, json);
    std::lock_guard lock(printing);
    std::cout << line << std::endl;
}

// Prints the figures every `every_s` seconds until told to stop.
class Reporter {
public:
    Reporter(quellis::sim::SimHub &hub, const WatchingHandler &watch, double every_s, bool json)
        : _hub(hub), _watch(watch), _every_s(every_s), _json(json) {
        if (every_s > 0)
            _thread = std::thread([this] { _run(); });
    }
    ~Reporter() {
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        _cv.notify_all();
        if (_thread.joinable())
            _thread.join();
    }

private:
    void _run() {
        std::unique_lock lock(_mutex);
        while (!_cv.wait_for(lock, std::chrono::duration<double>(_every_s), [this] { return _stop; }))
            print_figures(_hub, _watch, _json);
    }
    quellis::sim::SimHub &_hub;
    const WatchingHandler &_watch;
    double _every_s;
    bool _json;
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _stop = false;
    std::thread _thread;
};

// "MM-DD" as month and day; nullopt for anything else.
std::optional<std::pair<int, int>> hubsim_month_day(const std::string &text) {
    auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1; };
    if (text.size() != 5 || text[2] != '-' || digit(0) < 0 || digit(1) < 0 || digit(3) < 0 || digit(4) < 0)
        return std::nullopt;
    return std::make_pair(digit(0) * 10 + digit(1), digit(3) * 10 + digit(4));
}

} // namespace

int main(int argc, char **argv) {
    Options opt;
    CLI::App app{"Simulated household hub for quellisd: serves a scenario over the hub's websocket protocol"};
    app.add_option("--port", opt.port, "TCP port on 127.0.0.1; 0 picks a free one (printed on the first line)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--scenario", opt.scenario, "scenario file (JSON)")->check(CLI::ExistingFile);
    app.add_option("--user", opt.user, "require this user in the handshake (with --password)");
    app.add_option("--password", opt.password, "require this password in the handshake (with --user)");
    app.add_option("--report-every", opt.report_every_s, "print the figures every S seconds; 0: never")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--report-json", opt.report_json,
                 "print the figures as one JSON object per line (energies, request counts) for scripts");
    app.add_option("--sun-hour", opt.sun_hour,
                   "put the sun and the weather at this local hour of the day (e.g. 11.5) at the start; time "
                   "stamps, slots and prices stay on the clock")
        ->check(CLI::Range(0.0, 24.0));
    app.add_option("--sun-date", opt.sun_date,
                   "put the sun and the weather on this day of the year (MM-DD, e.g. 06-21), at --sun-hour or at "
                   "the hour of the clock; time stamps, slots and prices stay on the clock")
        ->check(CLI::Validator(
            [](std::string &text) {
                return hubsim_month_day(text) ? std::string() : std::string("a day of the year is MM-DD");
            },
            "MM-DD"));
    app.add_flag("--cloud-services", opt.cloud_services,
                 "also serve the optimisation and PV forecast services over HTTP (their URLs follow the first line)");
    app.add_option("--opti-user", opt.opti_user, "the optimisation service requires this user (with --opti-password)");
    app.add_option("--opti-password", opt.opti_password,
                   "the optimisation service requires this password (with --opti-user)");
    app.add_option("--record-requests", opt.record_requests,
                   "write every request to this file: seconds since the start, method, parameters (tab-separated)");
    CLI11_PARSE(app, argc, argv);
    if (opt.opti_user.empty() != opt.opti_password.empty()) {
        std::cerr << "quellis-hubsim: --opti-user and --opti-password go together\n";
        return 2;
    }
    if (opt.user.empty() != opt.password.empty()) {
        std::cerr << "quellis-hubsim: --user and --password go together\n";
        return 2;
    }

    // Signals are taken by one thread with sigwait, so the server is stopped (and the figures printed on SIGUSR1)
    // outside a signal handler.
    sigset_t waited_signals;
    sigemptyset(&waited_signals);
    sigaddset(&waited_signals, SIGINT);
    sigaddset(&waited_signals, SIGTERM);
    sigaddset(&waited_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &waited_signals, nullptr);

    std::unique_ptr<quellis::sim::SimHub> hub;
    try {
        hub = quellis::sim::SimHub::from_scenario(opt.scenario);
        if (auto md = hubsim_month_day(opt.sun_date))
            hub->with_household([&](quellis::sim::Household &h) {
                h.set_sun_offset(
                    quellis::sim::Household::sun_offset_for_date(h.time(), md->first, md->second, opt.sun_hour));
            });
        else if (opt.sun_hour)
            hub->with_household([&](quellis::sim::Household &h) {
                h.set_sun_offset(quellis::sim::Household::sun_offset_for_hour(h.time(), *opt.sun_hour));
            });
    } catch (const std::exception &e) {
        std::cerr << "quellis-hubsim: " << e.what() << "\n";
        return 2;
    }

    std::optional<quellis::sim::WireCredentials> credentials;
    if (!opt.user.empty())
        credentials = quellis::sim::WireCredentials{opt.user, opt.password};
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> record(nullptr, &std::fclose);
    if (!opt.record_requests.empty()) {
        record.reset(std::fopen(opt.record_requests.c_str(), "w"));
        if (!record) {
            std::cerr << "quellis-hubsim: cannot write " << opt.record_requests << "\n";
            return 2;
        }
        // A line at a time, so that a reader sees whole requests while the simulator runs.
        std::setvbuf(record.get(), nullptr, _IOLBF, 0);
    }
    WatchingHandler watch(*hub, record.get());
    std::unique_ptr<quellis::sim::WsServer> server;
    try {
        server = std::make_unique<quellis::sim::WsServer>(watch, opt.port, credentials);
    } catch (const std::exception &e) {
        std::cerr << "quellis-hubsim: cannot listen on port " << opt.port << ": " << e.what() << "\n";
        return 1;
    }
    std::cout << "listening on 127.0.0.1:" << server->port() << std::endl;
    std::unique_ptr<quellis::sim::OptimizationService> optimizer;
    std::unique_ptr<quellis::sim::PvForecastService> pv_forecast;
    if (opt.cloud_services) {
        try {
            const quellis::Json scenario = quellis::sim::load_scenario(opt.scenario);
            std::optional<quellis::sim::ServiceCredentials> opti_credentials;
            if (!opt.opti_user.empty())
                opti_credentials = quellis::sim::ServiceCredentials{opt.opti_user, opt.opti_password};
            optimizer = std::make_unique<quellis::sim::OptimizationService>(scenario, opti_credentials);
            pv_forecast = std::make_unique<quellis::sim::PvForecastService>(scenario);
            if (opt.sun_hour || !opt.sun_date.empty()) {
                double offset = 0;
                hub->with_household([&](quellis::sim::Household &h) { offset = h.sun_offset_s(); });
                optimizer->set_sun_offset(offset);
                pv_forecast->set_sun_offset(offset);
            }
        } catch (const std::exception &e) {
            std::cerr << "quellis-hubsim: cannot serve the cloud services: " << e.what() << "\n";
            return 1;
        }
        std::cout << "optimizer " << optimizer->base_url() << std::endl;
        std::cout << "pv-forecast " << pv_forecast->base_url() << std::endl;
    }
    std::cout << "scenario " << opt.scenario << (credentials ? ", authentication required" : "");
    if (opt.sun_hour || !opt.sun_date.empty())
        std::cout << ", the sun as";
    if (!opt.sun_date.empty())
        std::cout << " on " << opt.sun_date;
    if (opt.sun_hour)
        std::cout << " at "
                  << fmt::format("{:02}:{:02}", static_cast<int>(*opt.sun_hour),
                                 static_cast<int>(std::fmod(*opt.sun_hour, 1.0) * 60));
    std::cout << std::endl;

    std::atomic<bool> stopping = false;
    std::thread signal_waiter([&] {
        for (;;) {
            int sig = 0;
            if (sigwait(&waited_signals, &sig) != 0)
                continue;
            if (sig == SIGUSR1) {
                print_figures(*hub, watch, opt.report_json);
                continue;
            }
            if (!stopping.exchange(true))
                server->stop();
            return;
        }
    });

    {
        Reporter reporter(*hub, watch, opt.report_every_s, opt.report_json);
        server->run();
    }
    if (!stopping.exchange(true)) {
        // run() ended on its own: wake the signal waiter so it can be joined.
        pthread_kill(signal_waiter.native_handle(), SIGTERM);
    }
    signal_waiter.join();
    print_figures(*hub, watch, opt.report_json);
    return 0;
}
