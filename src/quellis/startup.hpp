#pragma once
// The start-up sequence: passes, each with a fresh EMS that connects, waits for usable use cases, creates and
// registers the devices and their controllers, runs the main loop and cleans up.
#include "quellis/ems/ems.hpp"
#include "quellis/options.hpp"

#include <functional>

namespace quellis {

// What the start-up sequence takes from outside besides the options (tests hand in the simulated hub).
struct RunnerHooks {
    // Builds the hub client of each pass; empty: a HubLink.
    HubFactory hub_factory;
    // Called in each pass when the devices and controllers are registered, just before the main loop runs.
    std::function<void(EMS &)> before_run;
    // Called after each pass has cleaned up, with the number of passes run so far; may throw to stop.
    std::function<void(int passes)> after_pass;
    // The state directory of each pass's EMS (cached PV forecasts, the optimiser's debug files); empty: the
    // --state-dir option, else DEFAULT_STATE_DIR.
    std::string pv_forecast_cache_dir;
};

// The daemon's private state directory unless --state-dir names another. Not /tmp: files at fixed names there
// could be planted by any local user.
inline constexpr const char *DEFAULT_STATE_DIR = "/var/lib/quellis";

// The start-up sequence: passes without end, each with a fresh EMS (connect, wait for usable use cases,
// create and register devices and controllers, run the main loop, clean up). Ends only by an error, a keyboard
// interrupt or the EMS ending the process.
void runner(const Args &args, const RunnerHooks &hooks = {});
// One pass of the start-up sequence, up to and including the clean-up. Once the pass's first cycle has begun,
// a stop signal or an error that ends the process runs clean_up_on_the_way_out first.
void run_pass(const Args &args, const RunnerHooks &hooks = {});

// How long the clean-up on the way out of the process may take, s.
inline constexpr double STOP_BOUND_S = 5.0;
// The hand-back keeps trying while its bound lasts: when its connection is gone or fails, the request is made again
// over a new connection, each given this long to be made (TCP and websocket upgrade), s, so that several fit in the
// bound and a hub whose upgrade hangs once is tried again.
inline constexpr double HAND_BACK_CONNECT_TIMEOUT_S = 1.25;
// How long each request of the hand-back waits for its answer, s: one the hub never answers is given up after this
// and the hand-back goes on over a new connection, so that one stuck request costs about this long and not the bound;
// once the rest is handed back, that device's clean-up is made once more within what is left of the bound (its device
// named as not handed back only when that is left unanswered too).
inline constexpr double HAND_BACK_REQUEST_TIMEOUT_S = 1.0;
// How many new connections the hand-back may open in all; the bound ends it sooner (a new connection that fails is
// followed by the next one hubkit::HubLink::NEW_CONNECTION_PAUSE_S later).
inline constexpr int HAND_BACK_NEW_CONNECTIONS = 25;
enum class WayOut { stop_signal, error };
// Hands the devices back before the process ends: every controller's clean-up and the charging session's final
// record, on the connection there is or, when it is gone or fails, on new ones for as long as the bound lasts
// (HAND_BACK_CONNECT_TIMEOUT_S each), each request given up after HAND_BACK_REQUEST_TIMEOUT_S, within STOP_BOUND_S; a
// run of the optimiser still going is stopped after that, and left to end on its own when it does not end in time. A
// further stop signal, the bound, or a hub that refuses the request ends it at once, with one WARNING naming what was
// not handed back.
void clean_up_on_the_way_out(EMS &ems, WayOut way);
// Every way out of the process hands back what ended passes left and no pass has taken over, over `hub` (new
// connections allowed), within STOP_BOUND_S: a charge point left charging (left_charging()) is switched off, a heat
// pump left held down beside it (left_held_down()) is handed back, and a charging session kept (park_charging_session)
// gets its final record. What is still left then is named in a WARNING.
// Nothing when nothing is left.
void hand_back_what_ended_passes_left(hubkit::HubClient &hub);
// Runs the daemon with the parsed options (the start-up sequence). Returns or throws when it ends.
void run_main(const Args &args);

// Returns once the hub's enabled use cases contain a usable combination; re-reads the configuration every 0.5 s.
// `before_waiting`, when given, is called once before the first pause.
void wait_for_use_cases(TervalonEnergyConfigHandler &tervalon_config, const std::function<void()> &before_waiting = {});

// Diagnostic: one DEBUG record "name: value" on the daemon logger for every data attribute of the configuration
// handler, in the order of the names. Nothing in the daemon calls it; it is there for debugging sessions.
void print_tervalon_config(const TervalonEnergyConfigHandler &tervalon_config);

} // namespace quellis
