#pragma once
// The daemon's own state as published to the hub ("quellisState"): operating state, the latest PV
// forecast and the thing-id lists the controllers report. Every change is written at once (or once at
// the end of a batch), and a heartbeat writes it again whenever more than 5 s have passed.
#include "hubkit/hub_client.hpp"
#include "quellis/platform/json.hpp"
#include "quellis/signals.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quellis {

enum class OperatingState : int {
    UNSET = 0,
    RUNNING = 1,
    BUSY = 2,
    RESTARTING = 10,
    SHUTDOWN = 11,
    ERROR = 80,
};

// True for the six members; false for any other value cast to the enumeration.
bool is_operating_state(OperatingState state);
// "OperatingState.RUNNING"; "OperatingState(<n>)" for a value that is no member.
std::string operating_state_name(OperatingState state);

// A PV forecast as the optimisation client sends it on forecast_changed.
struct Forecast {
    std::string source;
    // (slot time stamp in epoch seconds, forecast value) per slot.
    std::vector<std::pair<double, double>> data;

    bool operator==(const Forecast &) const = default;
};

class QuellisState {
public:
    using ThingIds = std::set<std::string>;

    QuellisState() = default;
    QuellisState(const QuellisState &) = delete;
    QuellisState &operator=(const QuellisState &) = delete;

    // Runs `block` as one batch: changes made inside are announced once, when the block ends, also when
    // it throws (the error then continues). A batch opened inside another joins the outer one.
    void batch_changes(const std::function<void()> &block);

    void set_forecast(Forecast forecast);
    OperatingState get_operating_state() const { return static_cast<OperatingState>(operating_state); }
    void set_operating_state(OperatingState state);

    const ThingIds &runtime_exceeded_things() const { return _things_with_exceeded_runtime; }
    void set_runtime_exceeded_things(ThingIds things);
    const ThingIds &switch_down_blocked_things() const { return _switch_down_blocked_things; }
    void set_switch_down_blocked_things(ThingIds things);

    // None until the first forecast arrived.
    std::optional<Forecast> forecast;
    // The integer value of the current OperatingState.
    int operating_state = static_cast<int>(OperatingState::UNSET);

    bool batching() const { return _batching; }
    bool pending_change() const { return _pending_change; }

private:
    void _notify_changed();
    void _end_batch();

    ThingIds _things_with_exceeded_runtime;
    ThingIds _switch_down_blocked_things;
    bool _batching = false;
    bool _pending_change = false;
    int _batch_depth = 0;
};

class QuellisStateHandler : public SignalReceiver {
public:
    explicit QuellisStateHandler(hubkit::HubClient &hubrpc);
    QuellisStateHandler(const QuellisStateHandler &) = delete;
    QuellisStateHandler &operator=(const QuellisStateHandler &) = delete;

    // The published document: forecast, operating_state and the two sorted thing-id arrays, as JSON text.
    std::string get_json_state() const;
    // Writes the state to the hub now.
    void write();
    // Writes the state when more than heartbeat_interval seconds passed since the last heartbeat.
    void heartbeat();

    hubkit::HubClient &hubrpc;
    QuellisState state;
    double last_heartbeat = 0;
    double heartbeat_interval = 5;

private:
    void _on_forecast_changed(const Forecast &forecast);
    void _on_operating_state_changed(const OperatingState &operating_state);
    void _on_quellisstate_changed();

    // The last document made by get_json_state, with the state it shows.
    struct Published {
        bool valid = false;
        std::optional<Forecast> forecast;
        int operating_state = 0;
        QuellisState::ThingIds runtime_exceeded;
        QuellisState::ThingIds switch_down_blocked;
        std::string text;
    };
    mutable Published _published;
};

// JSON text on one line with ", " and ": " separators, non-ASCII escaped, reals in their shortest exact
// form; a real that is not finite is written as null so the text stays valid JSON.
std::string dump_state_json(const Json &value);

} // namespace quellis
