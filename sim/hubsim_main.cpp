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
// --report-json prints the figures as one JSON object instead, for scripts. --sun-hour puts the sun and
// the weather at another hour of the day, --sun-date on another day of the year (a summer day in December), while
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
};

std::string figures_text(quellis::sim::SimHub &hub, bool json) {
    if (json) {
        quellis::Json f = hub.figures_json();
        f.erase("deviceWh");
        return "figures " + f.dump();
    }
    std::string line;
    hub.with_household([&](quellis::sim::Household &h) { line = summary_line(h.power_summary()); });
    return "figures " + line;
}

// Prints the figures every `every_s` seconds until told to stop.
class Reporter {
public:
    Reporter(quellis::sim::SimHub &hub, double every_s, bool json) : _hub(hub), _every_s(every_s), _json(json) {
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
            std::cout << figures_text(_hub, _json) << std::endl;
    }
    quellis::sim::SimHub &_hub;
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
    CLI11_PARSE(app, argc, argv);
    if (opt.opti_user.empty() != opt.opti_password.empty()) {
        std::cerr << "quellis-hubsim: --opti-user and --opti-password go together\n";
        return 2;
    }
    if (opt.user.empty() != opt.password.empty()) {
        std::cerr << "quellis-hubsim: --user and --password go together\n";
        return 2;
    }

    // Signals are taken by one thread with sigwait, so the server is stopped outside a signal handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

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
    std::unique_ptr<quellis::sim::WsServer> server;
    try {
        server = std::make_unique<quellis::sim::WsServer>(*hub, opt.port, credentials);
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
        int sig = 0;
        sigwait(&stop_signals, &sig);
        if (!stopping.exchange(true))
            server->stop();
    });

    {
        Reporter reporter(*hub, opt.report_every_s, opt.report_json);
        server->run();
    }
    if (!stopping.exchange(true)) {
        // run() ended on its own: wake the signal waiter so it can be joined.
        pthread_kill(signal_waiter.native_handle(), SIGTERM);
    }
    signal_waiter.join();
    std::cout << figures_text(*hub, opt.report_json) << std::endl;
    return 0;
}
