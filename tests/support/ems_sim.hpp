#pragma once
// An EMS against the simulated household, in process: the fake clock, the CET/CEST time zone, a private directory
// for the cached PV forecasts and a SimHub handed to the EMS through its hub factory. The EMS is built at
// construction (it connects, reads the configuration once and sets its first period), nothing more; tests register
// the devices they need and run the steps they look at.
//
//   EmsSim sim(T0);
//   auto cp = sim.add<devices::ChargePoint>("wallbox");
//   sim.prepare_cycles();               // what initialisation leaves for the later steps
//   sim.ems->_reschedule();
//
// The whole start-up sequence in process against a simulated hub takes its hooks and options from in_process_hooks and
// in_process_args.
#include "quellis/device_manager.hpp"
#include "quellis/ems/ems.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/json.hpp"
#include "quellis/startup.hpp"
#include "sim/sim_hub.hpp"
#include "support/scoped_tz.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"

#include <functional>
#include <memory>
#include <string>

namespace quellis::testing {

// A hub factory that hands out `hub` for every connection without owning it: the hub outlives the EMS built on it.
HubFactory borrowed_hub_factory(hubkit::HubClient &hub);
// The hooks of the start-up sequence (runner, run_pass) in process: every pass connects to `hub` (borrowed, as
// above), and its EMS keeps its cached PV forecasts and the optimiser's files in `state_dir`.
RunnerHooks in_process_hooks(hubkit::HubClient &hub, const std::string &state_dir);
// The options of that run: in the foreground, on the host "sim" at port 4444 (which the hub factory ignores).
Args in_process_args();

class EmsSim {
public:
    using ScenarioPatch = std::function<void(Json &scenario)>;
    // Builds the hub from a scenario (with `patch` applied to the document first), then the EMS at t0.
    explicit EmsSim(double t0, const std::string &scenario = "full_household", const ScenarioPatch &patch = {});
    // Builds the hub with `make_hub` (a SimHub subclass, for instance) from the patched scenario document.
    EmsSim(double t0, const std::string &scenario, const ScenarioPatch &patch,
           const std::function<std::unique_ptr<sim::SimHub>(const Json &)> &make_hub);
    ~EmsSim();
    EmsSim(const EmsSim &) = delete;
    EmsSim &operator=(const EmsSim &) = delete;

    ScopedTZ tz;
    std::shared_ptr<SteppingClock> clock;
    ScopedClock clock_guard;
    std::unique_ptr<sim::SimHub> hub;
    // Where this EMS keeps (and deletes) its cached PV forecasts and the optimisation client's other files,
    // instead of the daemon's /tmp.
    TempDir pv_forecast_cache{"ems-sim"};
    std::unique_ptr<EMS> ems;

    // Cloud services nobody answers on (a closed loopback port), unless a test names its own: a rescheduling that
    // needs the optimiser fails at once instead of reaching out of the machine.
    static constexpr const char *NO_SERVICE_URL = "http://127.0.0.1:1/";
    // Replaces the EMS by one built with `options` on the same hub; host, hub factory and the state directory are
    // filled in, and the cloud services default to NO_SERVICE_URL.
    void rebuild(EmsOptions options);

    // The hub's thing id of a scenario key ("wallbox").
    std::string id(const std::string &key) const { return hub->id_of(key); }

    // Registers a device of kind D for the scenario key through EMS::add_device and refreshes every device.
    template <class D> std::shared_ptr<D> add(const std::string &key) {
        auto device = std::make_shared<D>(id(key));
        ems->add_device(device);
        ems->device_manager->update_devices();
        return device;
    }

    // What initialisation leaves for the steps of a cycle: the enabled use cases noted, the published-state
    // handler written once and the charging-session handler.
    void prepare_cycles();
    // The hub's enabled use cases, read by the configuration handler at once; the EMS's own list follows with
    // `note` (as at initialisation).
    void set_use_cases(const std::vector<std::string> &use_cases, bool note = true);

    // Moves the fake clock (and the household with it).
    void advance(double seconds) { clock->advance(seconds); }
    // The operating state of the latest published document, none before any write.
    std::optional<int> published_operating_state() const;
};

} // namespace quellis::testing
