#pragma once
// A hub client that hands every call on to another one and adds up the time (and, where they can be counted, the
// instructions) spent inside it, so a benchmark can tell the daemon's own work from the simulated hub's (which a
// real hub does on its own box).
//
// Through text (the default), every answer travels as the hub sends it over the websocket: the inner client's
// answer is written as a JSON-RPC frame (the hub's work) and read back by the hub client's own frame reader (the
// daemon's work), and every request is written as its frame, so parsing and writing JSON count as they do on the
// wire. Without text, answers pass as they are, as in the tests and the simulated household days.
#include "hubkit/hub_client.hpp"
#include "hubkit/json_rpc.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quellis::bench {

// User-space instructions retired by this thread, from the processor's counter (perf_event_open). Not available
// where the kernel or the virtual machine offers no such counter, or forbids it (perf_event_paranoid).
class InstructionCounter {
public:
    InstructionCounter();
    ~InstructionCounter();
    InstructionCounter(const InstructionCounter &) = delete;
    InstructionCounter &operator=(const InstructionCounter &) = delete;

    bool available() const { return _fd >= 0; }
    std::uint64_t read() const;

private:
    int _fd = -1;
};

// Under valgrind's callgrind tool (run with --collect-atstart=no), the instructions of the cycles measured are
// collected and dumped once per run, labelled with the benchmark and its number of cycles; scripts/bench reads the
// dumps. Elsewhere these do nothing.
bool under_callgrind();
void callgrind_toggle_collect();
void callgrind_dump(const std::string &label);

class TimedHub : public hubkit::HubClient {
public:
    using Json = hubkit::Json;

    explicit TimedHub(std::shared_ptr<hubkit::HubClient> inner, bool through_text = true)
        : _inner(std::move(inner)), _through_text(through_text) {}

    // Seconds and instructions spent inside the inner client (writing its answers' text included) since
    // construction or the last reset; the instructions only while counting.
    double inner_s() const { return _inner_s; }
    std::uint64_t inner_instructions() const { return _inner_instructions; }
    void reset() {
        _inner_s = 0;
        _inner_instructions = 0;
    }
    // While on, the instructions inside the inner client are counted (with `counter`, when it is available) and
    // left out of callgrind's collection.
    void count_instructions(bool on, const InstructionCounter *counter) {
        _counting = on;
        _counter = counter;
    }

    // Runs `work` as the hub's: its time and instructions count as inside the inner client.
    void as_hub_work(const std::function<void()> &work);

    void handshake() override;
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
    // Through text, the inner client's answer is written once per value it hands out, and read back as the link
    // reads a repeated request.
    hubkit::Answer read(hubkit::Read what, const std::string &id = {}) override;

private:
    class Inside;
    // One call: `call` asks the inner client; through text, `params` are the request's parameters on the wire.
    template <class F> Json _call(const char *method, const Json &params, F &&call);

    std::shared_ptr<hubkit::HubClient> _inner;
    bool _through_text;
    hubkit::AnswerReader _reader;
    long long _next_id = 1;
    // As the link keeps them from one request to the next: the request's texts and the answer's frame.
    std::string _out_frame;
    std::string _read_params;
    std::string _read_key;
    std::string _in_frame;
    // The text of the last answer per request, with the value it was written from.
    std::map<std::string, std::pair<std::shared_ptr<const Json>, std::string>> _texts;
    double _inner_s = 0;
    std::uint64_t _inner_instructions = 0;
    bool _counting = false;
    const InstructionCounter *_counter = nullptr;
};

} // namespace quellis::bench
