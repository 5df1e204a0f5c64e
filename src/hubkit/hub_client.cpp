/*
 * Translates between the Read enumerators and the hub's operations, and decides whether a rejected
 * handshake was about the login. The two switches run in parallel: one gives the wire name that
 * HubLink sends, the other calls the virtual getter of that name. A new enumerator needs a case in
 * both.
 */
#include "hubkit/hub_client.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace hubkit {

bool HandshakeRefusedError::login_refused() const {
    // An empty code compares unequal here, so an answer without a whole-number code is judged by
    // its words.
    if (_code == AUTHENTICATION_ERROR_CODE)
        return true;
    std::string message = _hub_message;
    // The words are lower case, so a copy of the message is folded first. Taking unsigned char
    // keeps bytes above 0x7F from reaching tolower as negative values, which is undefined.
    std::transform(message.begin(), message.end(), message.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Substring search: code -32000 with "Invalid Credentials" matches "credential", while "not
    // logged in" matches nothing.
    return std::any_of(std::begin(LOGIN_WORDS), std::end(LOGIN_WORDS),
                       [&](const char *word) { return message.find(word) != std::string::npos; });
}

// HubLink also starts its key for repeated answers with this text, so each name must stay
// distinct.
const char *method_of(Read what) {
    switch (what) {
    case Read::things:
        return "get_things";
    case Read::state_types:
        return "get_state_types";
    case Read::state_vals:
        return "get_state_vals";
    case Read::hems_use_cases:
        return "get_hems_use_cases";
    case Read::root_meter:
        return "get_root_meter";
    case Read::phase_limit:
        return "get_phase_limit";
    case Read::ems_config:
        return "get_ems_config";
    case Read::dev_config_pv_surplus:
        return "get_dev_config_pv_surplus";
    case Read::charging_sessions:
        return "get_charging_sessions";
    case Read::grid_support_thing_id:
        return "get_grid_support_thing_id";
    case Read::heating_configs:
        return "get_heating_configs";
    case Read::switch_configs:
        return "get_switch_configs";
    case Read::heating_rod_configs:
        return "get_heating_rod_configs";
    case Read::charging_configs:
        return "get_charging_configs";
    case Read::charging_optimization_configs:
        return "get_charging_optimization_configs";
    case Read::pv_configs:
        return "get_pv_configs";
    case Read::battery_configs:
        return "get_battery_configs";
    case Read::dynamic_e_pricing_configs:
        return "get_dynamic_e_pricing_configs";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

// Each getter's result is wrapped as not recognised, so same_as compares contents. Only
// state_types and state_vals use the id.
Answer HubClient::read(Read what, const std::string &id) {
    switch (what) {
    case Read::things:
        return Answer(get_things());
    case Read::state_types:
        return Answer(get_state_types(id));
    case Read::state_vals:
        return Answer(get_state_vals(id));
    case Read::hems_use_cases:
        return Answer(get_hems_use_cases());
    case Read::root_meter:
        return Answer(get_root_meter());
    case Read::phase_limit:
        return Answer(get_phase_limit());
    case Read::ems_config:
        return Answer(get_ems_config());
    case Read::dev_config_pv_surplus:
        return Answer(get_dev_config_pv_surplus());
    case Read::charging_sessions:
        return Answer(get_charging_sessions());
    case Read::grid_support_thing_id:
        return Answer(get_grid_support_thing_id());
    case Read::heating_configs:
        return Answer(get_heating_configs());
    case Read::switch_configs:
        return Answer(get_switch_configs());
    case Read::heating_rod_configs:
        return Answer(get_heating_rod_configs());
    case Read::charging_configs:
        return Answer(get_charging_configs());
    case Read::charging_optimization_configs:
        return Answer(get_charging_optimization_configs());
    case Read::pv_configs:
        return Answer(get_pv_configs());
    case Read::battery_configs:
        return Answer(get_battery_configs());
    case Read::dynamic_e_pricing_configs:
        return Answer(get_dynamic_e_pricing_configs());
    }
    // Not a HubError, so handlers for failed hub calls let it pass.
    throw std::invalid_argument("unknown hub read");
}

} // namespace hubkit
