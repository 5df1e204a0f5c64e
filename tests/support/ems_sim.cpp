/*
 * Runs an EMS in process on a simulated hub that it borrows and never deletes. Both constructors
 * end in the one that clears what earlier passes left behind, makes the hub from the patched
 * scenario and calls rebuild, which alone creates the EMS. Tests may call rebuild again;
 * prepare_cycles and set_use_cases write into the EMS of that moment, so what they noted in it
 * goes with a rebuild.
 */
#include "support/ems_sim.hpp"

#include "quellis/charging.hpp"
#include "sim/household.hpp"
#include "support/ems_test_access.hpp"

namespace quellis::testing {

namespace {

Json load_scenario(const std::string &scenario, const EmsSim::ScenarioPatch &patch) {
    Json doc = sim::Household::load_scenario_file(sim::Household::scenario_path(scenario));
    // An empty std::function tests false here and would throw if called, so no patch means the
    // scenario as loaded.
    if (patch)
        patch(doc);
    return doc;
}

} // namespace

HubFactory borrowed_hub_factory(hubkit::HubClient &hub) {
    hubkit::HubClient *raw = &hub;
    return [raw](const std::string &, int, const std::optional<std::string> &, const std::optional<std::string> &) {
        // The deleter does nothing: when the EMS drops its last reference, the hub stays alive.
        return std::shared_ptr<hubkit::HubClient>(raw, [](hubkit::HubClient *) {});
    };
}

RunnerHooks in_process_hooks(hubkit::HubClient &hub, const std::string &state_dir) {
    RunnerHooks hooks;
    hooks.hub_factory = borrowed_hub_factory(hub);
    hooks.pv_forecast_cache_dir = state_dir;
    return hooks;
}

Args in_process_args() {
    Args args;
    args.host = "sim";
    args.port = 4444;
    args.no_daemon = true;
    return args;
}

EmsSim::EmsSim(double t0, const std::string &scenario, const ScenarioPatch &patch)
    : EmsSim(t0, scenario, patch, [](const Json &doc) { return std::make_unique<sim::SimHub>(doc); }) {}

EmsSim::EmsSim(double t0, const std::string &scenario, const ScenarioPatch &patch,
               const std::function<std::unique_ptr<sim::SimHub>(const Json &)> &make_hub)
    : clock(std::make_shared<SteppingClock>(t0)), clock_guard(clock) {
    forget_stateful_signal_data();
    forget_left_by_ended_passes(); // what an earlier test's EMS kept is none of this one's
    hub = make_hub(load_scenario(scenario, patch));
    rebuild({});
}

void EmsSim::rebuild(EmsOptions options) {
    // The old EMS goes before the new one is built; left to the assignment below, both would exist
    // at once on one hub and cache directory.
    ems.reset();
    // The EMS shares the hub without owning it; the hub outlives the EMS (members go in reverse order).
    options.host = "sim";
    options.hub_factory = borrowed_hub_factory(*hub);
    options.pv_forecast_cache_dir = pv_forecast_cache.str();
    if (!options.opti_url)
        options.opti_url = NO_SERVICE_URL;
    if (!options.pv_forecast_url)
        options.pv_forecast_url = NO_SERVICE_URL;
    ems = std::make_unique<EMS>(std::move(options));
}

EmsSim::~EmsSim() {
    // Ended here because members are destroyed only after this body, too late for the two calls
    // below to clear what the EMS leaves.
    ems.reset();
    forget_stateful_signal_data();
    forget_left_by_ended_passes();
}

void EmsSim::prepare_cycles() {
    EmsTestAccess::use_cases(*ems) = ems->tervalon_config->use_cases;
    auto &handler = EmsTestAccess::quellis_state_handler(*ems);
    handler = std::make_unique<QuellisStateHandler>(*hub);
    handler->write();
    EmsTestAccess::charging_session_config(*ems) = std::make_unique<ChargingSessionConfigHandler>(*hub);
}

void EmsSim::set_use_cases(const std::vector<std::string> &use_cases, bool note) {
    Json list = Json::array();
    for (auto &u : use_cases)
        list.push_back(u);
    hub->set_use_cases(list);
    ems->tervalon_config->update_all();
    if (note)
        EmsTestAccess::use_cases(*ems) = ems->tervalon_config->use_cases;
}

std::optional<int> EmsSim::published_operating_state() const {
    Json doc = hub->published_document();
    if (!doc.is_object() || !doc.contains("operating_state"))
        return std::nullopt;
    return doc.at("operating_state").get<int>();
}

} // namespace quellis::testing
