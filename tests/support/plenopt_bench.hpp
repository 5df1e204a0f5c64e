#pragma once
// The optimisation client on its own for unit tests: the fake clock in CET/CEST, a stand-in for the EMS (slots,
// charging use case, the charge point's largest phase count), the full household's configuration handler on the
// in-memory hub, a scripted HTTP client in place of the services and a private state directory.
//
//   PlenoptBench b(T0);
//   b.take_period(DateTime::local(2026, 6, 21, 10, 0));     // 96 slots from 10:00, handed to the client
//   b.http->handler = PlenoptBench::services;               // answers like the services
//   b.plenopt->update_all();
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/optimizer/plenopt.hpp"
#include "quellis/platform/clock.hpp"
#include "sim/sim_hub.hpp"
#include "support/scoped_tz.hpp"
#include "support/scripted_http.hpp"
#include "support/temp_dir.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quellis::testing {

struct StubEms : optimizer::EmsInstance {
    std::vector<DateTime> slot_list;
    bool charging = true;
    std::optional<int> max_phases = 3;

    const std::vector<DateTime> &slots() const override { return slot_list; }
    bool use_case_charging() const override { return charging; }
    std::optional<int> cp_max_phase_count() const override { return max_phases; }
};

class PlenoptBench {
public:
    // `test_forecast_file` non-empty: the client runs in test mode with that file.
    explicit PlenoptBench(double now, std::string test_forecast_file = "");
    ~PlenoptBench();
    PlenoptBench(const PlenoptBench &) = delete;
    PlenoptBench &operator=(const PlenoptBench &) = delete;

    ScopedTZ tz;
    std::shared_ptr<FakeClock> clock;
    ScopedClock clock_guard;
    TempDir root{"plenopt"};
    StubEms ems;
    std::unique_ptr<sim::SimHub> hub;
    std::unique_ptr<TervalonEnergyConfigHandler> config;
    std::shared_ptr<ScriptedHttp> http = std::make_shared<ScriptedHttp>();
    std::unique_ptr<optimizer::Plenopt> plenopt;

    // The client's state directory, inside `root` (not made in advance).
    std::string state_dir() const { return (root / "state").string(); }
    // `n` slots of 15 minutes of wall-clock time from `start`, as a rescheduling hands them over.
    void take_period(const DateTime &start, int n = 96);
    // The PV systems of the household (a JSON list of PV configuration entries).
    void set_pv(const Json &configs) { plenopt->set_photovoltaic_confs(configs); }
    // The hub's charging configuration with one member changed, read by the configuration handler.
    void set_charging(const std::string &member, const Json &value);

    // Answers like the services: a PV estimate of 1000 W per kWp from 08:00 to 18:00 local time over today and the
    // next two days (keys every 15 minutes), expected-peak 0.5 kW per kWp per step of the requested window, a
    // demand of 0.3 kW per requested slot, and an optimisation plan of 11.04 kW in the request's slots 40 to 43
    // (0 elsewhere, the heat pump 0 throughout).
    static HttpResponse services(const HttpRequest &request);
};

} // namespace quellis::testing
