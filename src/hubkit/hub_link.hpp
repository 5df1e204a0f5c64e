#pragma once
// The hub client over the hub's JSON-RPC websocket (protocol: docs/hub-protocol.md).
//
// Calls are synchronous and made on the caller's thread; one HubLink is used by one thread at a time.
// The connection is opened lazily: by handshake() or by the first call. Every new connection starts
// with the JSON-RPC "handshake" (carrying user and password when both were given).
//
// After a transport failure (time-out, lost connection, unreadable answer) the connection is dropped
// and the next call opens a new one (and shakes hands again), unless reconnecting was switched off; while retries
// on a new connection are allowed, the failed call itself is made again over a new one. An error answer of the hub
// to the request keeps the connection and raises RequestRefusedError.
//
// No text this class produces (error messages, to_string) contains the password. Texts of the hub in
// error messages are cut to HUB_TEXT_MAX_CHARS.
#include "hubkit/hub_client.hpp"
#include "hubkit/quoting.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hubkit {

// The largest answer read. The largest real answers (a large household's price series and power logs) are
// far below it; a larger one is refused with HubError instead of being buffered whole.
inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{4} * 1024 * 1024;

// A text of the hub (an error message, an unreadable answer) is cut to this many characters in an error.
inline constexpr std::size_t HUB_TEXT_MAX_CHARS = QUOTED_TEXT_MAX_CHARS;

// `text` with every occurrence of `secret` replaced by "***": as it stands, and in every form a JSON writer
// gives it inside a string, escaped once or twice (a hub may quote a request in an error text that it
// escapes again): short escapes, hex escapes in either case with surrogate pairs above U+FFFF, and "\/"
// for "/", each character escaped or not. Never loops, also when the mask contains the secret. An empty
// secret masks nothing.
std::string mask_secret(const std::string &text, const std::string &secret);

// The texts that carry a password: the password itself, the base64 text of "user:password" that basic
// authentication sends (with a user) and the base64 text of the password alone, each padded with "=" and without,
// in the standard and in the URL-safe alphabet. A padded form comes before its unpadded one, so masking them in this
// order leaves no padding behind. Nothing for an empty password.
std::vector<std::string> password_forms(const std::optional<std::string> &user, const std::string &password);

class HubLink : public HubClient {
public:
    static constexpr double DEFAULT_REQUEST_TIMEOUT_S = 10.0;
    static constexpr double DEFAULT_CONNECT_TIMEOUT_S = 5.0;
    // How long a call waits for the network before it looks at the interruption point (and again after as long).
    static constexpr double INTERRUPT_POLL_S = 0.05;
    // While retries on a new connection are allowed: the pause before the next new connection when the last new one
    // failed too (a hub that refuses or drops at once is not asked in a tight loop).
    static constexpr double NEW_CONNECTION_PAUSE_S = 0.25;

    // A process-wide hook called while any call waits for the network, each time INTERRUPT_POLL_S have passed
    // without a sign of the hub and each time a signal interrupts the wait. A hook that throws abandons the call: the
    // connection is closed first, then the exception passes out of the call unchanged. The daemon throws its keyboard
    // interrupt here, so a signal need not wait for the time-out of a hub that does not answer. An empty function
    // removes the hook.
    static void set_interruption_point(std::function<void()> hook);

    // Credentials are used only when both user and password are given.
    HubLink(std::string host, int port, std::optional<std::string> user = std::nullopt,
            std::optional<std::string> password = std::nullopt, double request_timeout_s = DEFAULT_REQUEST_TIMEOUT_S,
            double connect_timeout_s = DEFAULT_CONNECT_TIMEOUT_S);
    ~HubLink() override;
    HubLink(const HubLink &) = delete;
    HubLink &operator=(const HubLink &) = delete;

    // Opens the connection if there is none (which shakes hands), else shakes hands again on it.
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

    // An answer whose text is that of the last answer to the same request is not parsed again: the value read then
    // is handed out.
    Answer read(Read what, const std::string &id = {}) override;

    Json set_ems_config(const Json &params) override;
    Json set_charging_session(const Json &params) override;
    Json set_battery_config(const Json &params) override;
    Json set_quellis_state(const Json &params) override;

    // Any JSON-RPC method with named params; answers the "result" member unchanged. The operations
    // above go through here; tools and tests use it for methods outside the hub client contract
    // (the simulator's "sim.*" controls).
    Json call(const std::string &method, const Json &params);

    // True while a connection is open (it may still turn out to be dead at the next call).
    bool connected() const override;
    void set_reconnect(bool allowed) override;
    void set_retries_on_new_connection(int n) override;
    void set_connect_timeout(std::optional<double> seconds) override;
    void set_request_timeout(std::optional<double> seconds) override;
    std::uint64_t requests_timed_out() const override;
    // Closes the connection, if any; the next call opens a new one.
    void disconnect();

    // "HubLink(ws://host:port, user 'name')": never the password.
    std::string to_string() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace hubkit
