#pragma once
// The simulated hub: answers every hub operation from a Household, in process (as a HubClient, for
// tests with the fake clock) and over the wire (as a WireHandler behind the websocket server).
// Both roads run through one dispatcher, so in-process tests and the websocket see the same answers,
// the same request counts and the same injected faults.
//
// Controls (fault injection, state changes, time) are C++ methods here and "sim.<name>" methods on
// the wire; see handle() in sim_hub.cpp for the wire names and their parameters.
#include "hubkit/hub_client.hpp"
#include "sim/household.hpp"
#include "sim/hub_fault.hpp"
#include "sim/wire.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quellis::sim {

// A write the hub carried out (execute_action or one of the set_* methods), as it was asked for.
struct HubWrite {
    double time = 0;        // process clock, epoch s
    std::string method;     // "execute_action", "set_ems_config", ...
    Json params;            // the request's parameters
    std::string thing_id;   // execute_action: the thing written to
    std::string state_name; // execute_action: the name of the state written
};

// A request the hub received (handshakes aside), as it was asked for.
struct HubRequest {
    std::string method; // "get_state_vals", "execute_action", ...
    Json params;        // the request's parameters
};

class SimHub : public hubkit::HubClient, public WireHandler {
public:
    // The household starts at the process clock's present time.
    explicit SimHub(const Json &scenario);
    // A scenario by name ("full_household") or path.
    static std::unique_ptr<SimHub> from_scenario(const std::string &name_or_path);

    // --- HubClient: in process ---------------------------------------------------------------
    // Faults behave as HubLink would report them: Drop, Malformed, a Stall past
    // `in_process_timeout_s` (or the request time-out set) and a Lost request raise hubkit::HubError (a stall and a
    // lost request hubkit::RequestTimedOutError, never made again) and lose the connection; the next call opens a
    // new one with a handshake (counted), which raises hubkit::ConnectionRefusedError while
    // connections are refused (or hubkit::HubError at once while reconnecting is off). An error answer keeps the
    // connection and raises hubkit::RequestRefusedError.
    void handshake() override;
    bool connected() const override;
    void set_reconnect(bool allowed) override;
    void set_retries_on_new_connection(int n) override;
    void set_request_timeout(std::optional<double> seconds) override;
    std::uint64_t requests_timed_out() const override;
    Json get_thing_classes() override;
    Json get_things() override;
    Json get_state_types(const std::string &thing_class_id) override;
    Json get_state_vals(const std::string &thing_id) override;
    Json execute_action(const std::string &thing_id, const std::string &state_type_id, const Json &value) override;
    Json get_thing_power_logs(const std::vector<std::string> &thing_ids, double from_, std::optional<double> to,
                              const std::string &sample_rate) override;
    Json get_datasource_plugins() override;
    Json get_hems_use_cases() override;
    Json get_root_meter() override;
    Json get_phase_limit() override;
    Json get_ems_config() override;
    Json get_dev_config_pv_surplus() override;
    Json get_charging_sessions() override;
    Json get_grid_support_thing_id() override;
    Json get_heating_configs() override;
    Json get_switch_configs() override;
    Json get_heating_rod_configs() override;
    Json get_charging_configs() override;
    Json get_charging_optimization_configs() override;
    Json get_pv_configs() override;
    Json get_battery_configs() override;
    Json get_dynamic_e_pricing_configs() override;
    Json set_ems_config(const Json &params) override;
    Json set_charging_session(const Json &params) override;
    Json set_battery_config(const Json &params) override;
    Json set_quellis_state(const Json &params) override;
    // The prepared answer itself, the same value while the household state behind it stands.
    hubkit::Answer read(hubkit::Read what, const std::string &id = {}) override;

    double in_process_timeout_s = 10.0;

    // --- WireHandler: over the websocket ------------------------------------------------------
    WireReply handle(const std::string &method, const WireJson &params) override;
    // A fault armed for "handshake" (Error, Drop, Stall, Lost); else the server answers it.
    WireReply handshake_reply() override;
    bool refuse_connections() const override;
    bool hang_upgrades() const override;

    // --- faults -------------------------------------------------------------------------------
    // A fault with `lasts_s` lapses that long from now; one with a seed seeds the slow hub's delays.
    void add_fault(const Fault &fault);
    void fail_nth_call(const std::string &method, int n, FaultKind kind = FaultKind::Error);
    void clear_faults();
    // Refuses connections (and in-process handshakes) for `seconds` of process-clock time; none:
    // until lifted.
    void refuse_connections_for(std::optional<double> seconds = std::nullopt);
    void accept_connections();
    // New connections over the wire are accepted and left without an answer to their websocket upgrade for
    // `seconds` of process-clock time.
    void hang_upgrades_for(double seconds);

    // --- household ----------------------------------------------------------------------------
    std::string id_of(const std::string &key) const;
    void set_state(const std::string &thing_id, const std::string &state_name, const Json &value);
    Json get_state(const std::string &thing_id, const std::string &state_name);
    // From now on, get_state_vals answers for that thing carry `value` for that state instead of the household's
    // own: any JSON, also of the wrong kind or out of range, as a faulty hub or plugin would send it (the model
    // itself is not changed); none leaves the state out of the answer. Lasts until cleared.
    void override_state(const std::string &thing_id, const std::string &state_name, std::optional<Json> value);
    // Ends the override of that one state (if any): the household's own value is answered again.
    void lift_state_override(const std::string &thing_id, const std::string &state_name);
    void clear_state_overrides();
    std::string add_thing(const Json &desc, bool with_config = true);
    void remove_thing(const std::string &thing_id);
    void set_param(const std::string &thing_id, const std::string &name, const Json &value);
    void set_site(const std::string &name, const Json &value);
    // Any member of the hub's configuration store ("availableUseCases", "switchConfigurations",
    // "rootMeterThingId", ...); a null value removes optional members ("rootMeterThingId",
    // "housholdPhaseLimit").
    void set_config(const std::string &member, const Json &value);
    Json get_config(const std::string &member) const;
    // Merges `patch` (JSON merge patch) into one entry of a configuration list: the entry whose id
    // member ("switchThingId", "pvThingId", ...) is `thing_id`. Throws HubRequestError when none is.
    void update_config_entry(const std::string &list, const std::string &thing_id, const Json &patch);
    void set_use_cases(const Json &use_cases);

    // Moves time on: a FakeClock installed as the process clock is advanced; with the system clock
    // the household runs ahead of it by a growing offset.
    void advance(double seconds);
    double model_time();
    // While held, the household stands still as the clock moves on (its states change only through writes and the
    // controls above), so its answers stay the same from one request to the next; let go, it catches up.
    void hold(bool on);

    // --- figures ------------------------------------------------------------------------------
    Figures figures();
    Json figures_json();
    void reset_figures();
    // The latest "quellisState" object written by set_quellis_state (null before any), and its
    // "currentState" document parsed (null before any or when it is not JSON).
    Json published_state() const;
    Json published_document() const;
    int published_state_writes() const;
    // Hub requests per method, handshake included, sim.* controls excluded.
    std::map<std::string, long> request_counts() const;
    long request_count(const std::string &method) const;
    long total_requests() const;
    void reset_request_counts();

    // Notes every write the hub carries out from now on (off: notes none and forgets those not taken). Off by
    // default, so long runs do not pile them up.
    void keep_writes(bool on);
    // The writes noted since the last call, oldest first (a slow hub's as it carries them out).
    std::vector<HubWrite> take_writes();

    // Notes every request from now on, reads and writes alike, in the order they come (off: notes none and forgets
    // those not taken). Off by default, so long runs do not pile them up.
    void keep_journal(bool on);
    // The requests noted since the last call, oldest first.
    std::vector<HubRequest> take_journal();

    // Runs `f` on the household under the hub's lock, stepped to the present first.
    void with_household(const std::function<void(Household &)> &f);

protected:
    // A write a slow hub answered earlier, carried out now on `household` (under the hub's lock: the household is not
    // to be asked for again through the hub from here).
    virtual void late_write_carried_out(Household &household, const std::string &thing_id,
                                        const std::string &state_type_id) {
        (void)household;
        (void)thing_id;
        (void)state_type_id;
    }

private:
    // One request on the one road; with `shared`, a normal answer is handed out there as the prepared value.
    WireReply _call(const std::string &method, const Json &params, std::shared_ptr<const Json> *shared = nullptr);
    Json _in_process(const std::string &method, const Json &params);
    // Opens a connection (a handshake) when none is open and reconnecting is allowed.
    void _need_link(const std::string &method);
    // Takes one of the retries on a new connection when there is no connection and one is left.
    bool _take_new_connection();
    // Makes the request; like HubLink, without a connection or after a lost one, while retries are left, over a new
    // one.
    template <class Once> auto _retrying(const std::string &method, Once once) -> decltype(once());
    Json _finish(const std::string &method, const WireReply &reply);
    std::shared_ptr<const Json> _answer(const std::string &method, const Json &params);
    WireReply _control(const std::string &method, const Json &params);
    // The first fault that applies to this request (the parameters: for the thing and state a fault may name).
    std::optional<Fault> _take_fault(const std::string &method, const Json &params = Json::object());
    // The reply a fault armed for "handshake" asks for (Normal without one); with the mutex held.
    WireReply _handshake_fault_reply();
    bool _fault_applies(const Fault &fault, const std::string &method, const Json &params) const;
    // Forgets the faults whose time is up.
    void _drop_lapsed_faults();
    void _note_write(const std::string &method, const Json &params, double at);
    // A write the hub answered and has not carried out yet (a slow hub): when it will be, model time (epoch s).
    struct LateWrite {
        double due = 0;
        Json params; // of the execute_action
    };
    // Queues the write `params` to be carried out at `due`, or after the writes of its state queued before it, so that
    // a state's writes are carried out in the order they came.
    void _queue_late_write(const Json &params, double due);
    bool _late_write_queued(const Json &params) const;
    // Carries out the queued writes due by model time `t`, in their order, each at its own time.
    void _carry_out_late_writes(double t);
    // Arms the faults of the household's events that happened.
    void _arm_event_faults();
    std::string _resolve_thing(const Json &params) const;
    void _step();
    double _now() const;

    mutable std::recursive_mutex _mutex;
    Household _household;
    double _offset_s = 0;
    std::vector<Fault> _faults;
    std::vector<LateWrite> _late_writes; // in the order they are due
    std::mt19937_64 _slow_rng{1};        // the delays of a slow hub's writes
    // (thing id, state type id) -> the value answered instead; none: left out
    std::map<std::pair<std::string, std::string>, std::optional<Json>> _state_overrides;
    std::uint64_t _overrides_version = 0;
    // Prepared answers: of a thing's state values with the overrides applied, by thing id; of the configuration
    // store, by method, with the store's version.
    struct OverriddenAnswer {
        std::shared_ptr<const Json> base;
        std::uint64_t overrides = 0;
        std::shared_ptr<const Json> answer;
    };
    std::map<std::string, OverriddenAnswer> _overridden_answers;
    std::map<std::string, std::pair<std::uint64_t, std::shared_ptr<const Json>>> _config_answers;
    bool _refusing = false;
    bool _link_open = false;            // in process: a connection is open (dropped by Drop, Malformed, time-outs)
    bool _reconnect = true;             // in process: a call without a connection opens one
    int _retries_on_new_connection = 0; // in process: a call that lost its connection is made again this often
    std::optional<double> _request_timeout_s;   // in process: in place of in_process_timeout_s while set
    std::uint64_t _requests_timed_out = 0;      // in process: requests given up on a stall past the time-out
    std::optional<double> _refuse_until;        // process-clock monotonic time
    std::optional<double> _hang_upgrades_until; // process-clock monotonic time
    std::map<std::string, long> _requests;
    int _state_writes = 0;
    bool _keep_writes = false;
    std::vector<HubWrite> _writes;
    bool _held = false;
    bool _keep_journal = false;
    std::vector<HubRequest> _journal;
};

} // namespace quellis::sim
