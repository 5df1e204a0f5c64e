#pragma once
// The daemon's view of the home automation hub: one synchronous call per hub operation.
// HubLink speaks JSON-RPC over a websocket; the simulated household answers in memory.
// Every call returns the hub's answer (the JSON-RPC "result", unchanged) or throws.
#include "hubkit/json_text.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hubkit {

using Json = nlohmann::ordered_json;

// Any failed hub call: transport, time-out, error answer, malformed answer.
class HubError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Nobody listens at the hub's address.
class ConnectionRefusedError : public HubError {
public:
    using HubError::HubError;
};

// The hub did not answer the request within its time-out: the connection it was made on is closed (it may be stuck),
// and the request was given up, not made again.
class RequestTimedOutError : public HubError {
public:
    using HubError::HubError;
};

// The JSON-RPC error code by which a hub says that a handshake's login failed, or that a request needs one.
inline constexpr long long AUTHENTICATION_ERROR_CODE = -32001;
// Words by which a hub's error message (in lower case) names the login, for a hub that gives another code.
inline constexpr const char *LOGIN_WORDS[] = {"authenticat", "login", "credential", "password"};

// The hub answered the request with an error (a write it does not accept, an unknown thing): the request failed, the
// connection works. Every other HubError is a failure of the connection or of the answer's form.
class RequestRefusedError : public HubError {
public:
    // `text`: the whole error text; `hub_message`: what the hub said ("error -32000: Value out of range"); `code`: the
    // error's code, none when the hub gave no whole number.
    RequestRefusedError(const std::string &text, std::string hub_message, std::optional<long long> code = std::nullopt)
        : HubError(text), _hub_message(std::move(hub_message)), _code(code) {}
    const std::string &hub_message() const { return _hub_message; }
    std::optional<long long> code() const { return _code; }

private:
    std::string _hub_message;
    std::optional<long long> _code;
};

// The hub answered a new connection's handshake with an error: no request can be made on that connection. A failure of
// the connection, not a refusal of any request: a hub that is busy starting up may take the next connection, and a
// request that needs one is made again over a new connection where the caller allows that. Only where the hub's answer
// says so (login_refused) is it the login that failed.
class HandshakeRefusedError : public HubError {
public:
    HandshakeRefusedError(const std::string &text, std::string hub_message, std::optional<long long> code)
        : HubError(text), _hub_message(std::move(hub_message)), _code(code) {}
    const std::string &hub_message() const { return _hub_message; }
    std::optional<long long> code() const { return _code; }
    // The answer says the login failed: the code for that (AUTHENTICATION_ERROR_CODE), or a message that names the
    // login, its authentication, credentials or password.
    bool login_refused() const;

private:
    std::string _hub_message;
    std::optional<long long> _code;
};

// A hub answer as a shared value that nobody changes. A client that recognises an answer it gave before (HubLink:
// the same text; the simulated hub: the same household state) hands out the same value again, so telling an
// unchanged answer from a changed one costs a pointer comparison.
class Answer {
public:
    Answer() : _value(std::make_shared<const Json>()) {}
    explicit Answer(Json value) : _value(share(std::move(value))) {}
    // `recognised`: the client hands out this value again for as long as the answer stays the same, so another
    // value from it is another answer.
    explicit Answer(std::shared_ptr<const Json> value, bool recognised = false)
        : _value(value ? std::move(value) : std::make_shared<const Json>()), _recognised(recognised) {}

    const Json &json() const { return *_value; }
    const Json &operator*() const { return *_value; }
    const Json *operator->() const { return _value.get(); }
    const std::shared_ptr<const Json> &shared() const { return _value; }
    bool recognised() const { return _recognised; }

    // True when both hold the same answer: the same value, or identical values (see identical()). Two recognised
    // answers holding different values are never compared: a text written differently may read the same, and then
    // counts as a change (the work is done again, nothing is missed).
    bool same_as(const Answer &other) const {
        if (_value == other._value)
            return true;
        if (_recognised && other._recognised)
            return false;
        return identical(*_value, *other._value);
    }

private:
    std::shared_ptr<const Json> _value;
    bool _recognised = false;
};

// The reads every cycle repeats, by the operation of the same name.
enum class Read {
    things,
    state_types, // id: the thing class id
    state_vals,  // id: the thing id
    hems_use_cases,
    root_meter,
    phase_limit,
    ems_config,
    dev_config_pv_surplus,
    charging_sessions,
    grid_support_thing_id,
    heating_configs,
    switch_configs,
    heating_rod_configs,
    charging_configs,
    charging_optimization_configs,
    pv_configs,
    battery_configs,
    dynamic_e_pricing_configs,
};

// The hub method of a read ("get_state_vals").
const char *method_of(Read what);

class HubClient {
public:
    virtual ~HubClient() = default;

    // Connects (if needed) and authenticates when credentials were given.
    virtual void handshake() = 0;

    // False while the client holds no connection: a transport failure closed it, and the next call would open a new
    // one. A client in memory is always connected.
    virtual bool connected() const { return true; }
    // Without reconnecting, a call made while no connection is open fails at once (HubError) instead of opening a
    // new one: for writes that belong to the connection there is, such as the clean-up on the way out. On by default.
    virtual void set_reconnect(bool allowed) { (void)allowed; }
    // For requests that must get through a lost connection, such as the hand-back on the way out: a request whose
    // connection fails (a transport failure, not an error answer), or that finds none, is made again over a new
    // connection, with its handshake, as long as new connections are left: at most `n` in all from now on, also when
    // reconnecting is off. A new connection that fails in turn (refused, no upgrade, the request lost again) is
    // followed by the next one after a short pause. 0, the default: a failed request is not made again. Only requests
    // that may be made twice belong here (reads, and writes of a value or record as a whole).
    virtual void set_retries_on_new_connection(int n) { (void)n; }
    // How long a new connection may take to be made (TCP, websocket upgrade), s; none: the client's own. Shorter on
    // the way out, so that a hub whose upgrade hangs once leaves time for another try.
    virtual void set_connect_timeout(std::optional<double> seconds) { (void)seconds; }
    // How long a request may wait for its answer, s; none: the client's own. Shorter on the way out, so that one
    // request the hub never answers costs about that long: it is given up (RequestTimedOutError, never made again, also
    // while retries on a new connection are allowed) and the next request goes over a new connection.
    virtual void set_request_timeout(std::optional<double> seconds) { (void)seconds; }
    // How many requests were given up since the client was made because the hub did not answer them in time (each
    // one RequestTimedOutError): a caller that wraps calls whose errors it may not see can tell from it whether one
    // of them was given up.
    virtual std::uint64_t requests_timed_out() const { return 0; }

    // Things and their states.
    virtual Json get_thing_classes() = 0;
    virtual Json get_things() = 0;
    virtual Json get_state_types(const std::string &thing_class_id) = 0;
    virtual Json get_state_vals(const std::string &thing_id) = 0;
    virtual Json execute_action(const std::string &thing_id, const std::string &state_type_id, const Json &value) = 0;
    virtual Json get_thing_power_logs(const std::vector<std::string> &thing_ids, double from_, std::optional<double> to,
                                      const std::string &sample_rate) = 0;
    virtual Json get_datasource_plugins() = 0;

    // Household configuration.
    virtual Json get_hems_use_cases() = 0;
    virtual Json get_root_meter() = 0;
    virtual Json get_phase_limit() = 0;
    virtual Json get_ems_config() = 0;
    virtual Json get_dev_config_pv_surplus() = 0;
    virtual Json get_charging_sessions() = 0;
    virtual Json get_grid_support_thing_id() = 0;
    virtual Json get_heating_configs() = 0;
    virtual Json get_switch_configs() = 0;
    virtual Json get_heating_rod_configs() = 0;
    virtual Json get_charging_configs() = 0;
    virtual Json get_charging_optimization_configs() = 0;
    virtual Json get_pv_configs() = 0;
    virtual Json get_battery_configs() = 0;
    virtual Json get_dynamic_e_pricing_configs() = 0;

    // The same request as the operation of that name, its answer as a shared value. This default calls that
    // operation; clients that can recognise an answer they gave before hand that out again.
    virtual Answer read(Read what, const std::string &id = {});

    // Writes; `params` is the whole named parameter object, e.g. {"emsConfiguration": {...}}.
    virtual Json set_ems_config(const Json &params) = 0;
    virtual Json set_charging_session(const Json &params) = 0;
    virtual Json set_battery_config(const Json &params) = 0;
    virtual Json set_quellis_state(const Json &params) = 0;
};

} // namespace hubkit
