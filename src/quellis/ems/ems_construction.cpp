// EMS: construction, hub connection, price data source and the small accessors.
#include "quellis/ems/ems.hpp"

#include "hubkit/hub_link.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/devices/epex_data_source.hpp"
#include "quellis/hub_plugin_interface/charging_session_config_handler.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/optimizer/plenopt.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/http_client.hpp"
#include "quellis/platform/interrupt.hpp"
#include "quellis/truth.hpp"
#include "quellis/use_cases.hpp"

#include <algorithm>

namespace quellis {

// The optimisation service's base URL when no other is set (--opti-url); the real address is configured per
// installation.
const char *const opti_base_url = "https://optimizer.quellis.invalid/";

namespace {
// How often a login the hub keeps refusing is said again while the connection is retried every 5 s.
constexpr double LOGIN_REFUSED_REPEAT_S = 300.0;
} // namespace

HubFactory hub_link_factory() {
    return [](const std::string &host, int port, const std::optional<std::string> &user,
              const std::optional<std::string> &password) -> std::shared_ptr<hubkit::HubClient> {
        return std::make_shared<hubkit::HubLink>(host, port, user, password);
    };
}

// Kept out of line: the footprint benchmark counts a cycle's instructions from one entry into the pause to the next.
[[gnu::noinline]] void pause_s(double seconds) {
    // One wait, whatever its length: a stop signal ends it at once.
    wait_unless_stopped(seconds);
    check_interrupt();
}

EMS::EMS(EmsOptions options)
    : _options(std::move(options)), _log(get_logger("quellis.ems")), _hubrpc(_announce_and_connect()),
      device_manager(std::make_unique<DeviceManager>(*_hubrpc)),
      tervalon_config(std::make_unique<TervalonEnergyConfigHandler>(*_hubrpc)),
      _roles(*device_manager, *tervalon_config), _rescheduling(now()) {
    optimizer::PlenoptSettings plenopt_settings;
    if (_options.pv_forecast_url)
        plenopt_settings.pv_forecast_base_url = *_options.pv_forecast_url;
    // The client keeps its files where the configuration follow-up deletes the cached PV forecasts.
    plenopt_settings.files_dir = _options.pv_forecast_cache_dir;
    _plenopt = std::make_shared<optimizer::Plenopt>(_options.opti_url.value_or(opti_base_url), _options.opti_user,
                                                    _options.opti_pass, slot_length, *this, _options.test_forecast,
                                                    _options.test_forecast_file, std::move(plenopt_settings));

    // The first period starts at the current full hour; the first rescheduling lays out its slots.
    _set_new_period(round_time(std::nullopt, 3600, "down"));

    _set_epex_datasource();

    signals::device_added.connect(this, &EMS::on_device_added_or_removed);
    signals::device_removed.connect(this, &EMS::on_device_added_or_removed);
}

EMS::~EMS() {
    _stop_rescheduling(rescheduling_stop_wait_s);
    // Handlers bound to this EMS leave every signal with it.
    drop_signal_token();
}

std::shared_ptr<hubkit::HubClient> EMS::_announce_and_connect() {
    signals::ems_initialized.send(this, false);
    // Before anything the hub answers is logged: its texts may echo the password in any form, the base64 texts of
    // "user:password" that basic authentication sends and of the password alone included.
    if (_options.password)
        for (const auto &form : hubkit::password_forms(_options.user, *_options.password))
            add_log_secret(form);
    return _connect();
}

std::shared_ptr<hubkit::HubClient> EMS::_connect() {
    const auto &o = _options;
    const HubFactory factory = o.hub_factory ? o.hub_factory : hub_link_factory();
    const bool with_login = truthy(o.user) && truthy(o.password);
    // A login the hub refuses does not mend itself while the daemon waits: the attempts go on every 5 s, but the
    // refusal is said, with what to do about it, when it begins and then every few minutes.
    LastingFault login_refused;
    for (;;) {
        bool said = true;
        try {
            _log.debug("Connecting to the hub server {} port {}", o.host, o.port);
            std::shared_ptr<hubkit::HubClient> hub;
            if (with_login) {
                hub = factory(o.host, o.port, o.user, o.password);
            } else {
                _log.debug("Connecting to the hub without authentication");
                hub = factory(o.host, o.port, std::nullopt, std::nullopt);
            }
            hub->handshake();
            _log.info("Connection to the hub sucessful.");
            return hub;
        } catch (const hubkit::ConnectionRefusedError &) {
            _log.error(Code{6}, "Connection Refused. Is the hub deamon running? Nobody listens at {} port {}.", o.host,
                       o.port);
        } catch (const hubkit::HandshakeRefusedError &e) {
            // Only an answer that says the login failed is about the login; any other (a hub busy starting up) is
            // said in the hub's own words, as every other failed attempt is.
            const bool login = e.login_refused();
            said = !login || login_refused.due(e.what(), LOGIN_REFUSED_REPEAT_S);
            if (said)
                _log.error(Code{7}, "An unexpected error occured while trying to connect to the hub: {} ", e.what());
            if (said && login) {
                if (with_login)
                    _log.error("The hub does not accept the login: nothing is controlled until it accepts the "
                               "`user` and `password` settings (-u/-p). Trying again every 5 s.");
                else
                    _log.error("The hub asks for a login: nothing is controlled until both the `user` and `password` "
                               "settings (-u/-p) are given and the hub accepts them. Trying again every 5 s.");
            }
        } catch (const std::exception &e) {
            _log.error(Code{7}, "An unexpected error occured while trying to connect to the hub: {} ", e.what());
        }
        if (said)
            _log.info("Trying to reconnect in 5s.");
        pause_s(5);
    }
}

void EMS::_set_epex_datasource() {
    Json datasource_plugins = _hubrpc->get_datasource_plugins();
    if (datasource_plugins.is_null() || datasource_plugins.empty()) {
        _log.warning(Code{20}, "No datasource plugins found.");
        _epex_datasource_thing_id.reset();
        return;
    }
    std::optional<std::string> epex_datasource_thing_id;
    if (datasource_plugins.is_object()) {
        auto it = datasource_plugins.find("epexdatasource");
        if (it != datasource_plugins.end() && it->is_string())
            epex_datasource_thing_id = it->get<std::string>();
    }
    if (!truthy(epex_datasource_thing_id)) {
        _log.warning(Code{21}, "EPEX Data Source plugin not found in the hub.");
        _epex_datasource_thing_id.reset();
        return;
    }
    _log.debug("Found EPEX Data Source plugin: {}", cut_text(*epex_datasource_thing_id));
    if (epex_datasource_thing_id == _epex_datasource_thing_id) {
        _log.debug("EPEX Data Source plugin already registered.");
        return;
    }
    device_manager->add_device(std::make_shared<devices::EPEXDataSource>(*epex_datasource_thing_id));
    _epex_datasource_thing_id = epex_datasource_thing_id;
    _log.info("Registered EPEX Data Source plugin {}", cut_text(*epex_datasource_thing_id));
}

void EMS::set_initialized(bool value) {
    if (value == _initialized)
        return;
    _initialized = value;
    signals::ems_initialized.send(this, value);
}

double EMS::now() const {
    return process_clock().now();
}

bool EMS::use_case_heating() const {
    return use_case_enabled(_use_cases, HemsUseCase::Heating);
}
bool EMS::use_case_heating_rod() const {
    return use_case_enabled(_use_cases, HemsUseCase::HeatingRod);
}
bool EMS::use_case_charging() const {
    return use_case_enabled(_use_cases, HemsUseCase::Charging);
}
bool EMS::use_case_battery() const {
    return use_case_enabled(_use_cases, HemsUseCase::Battery);
}
bool EMS::use_case_pv() const {
    return use_case_enabled(_use_cases, HemsUseCase::Pv);
}
bool EMS::use_case_dyn_pricing() const {
    return use_case_enabled(_use_cases, HemsUseCase::DynamicEPricing);
}
bool EMS::use_case_avoid_zero_compensation() const {
    return use_case_enabled(_use_cases, HemsUseCase::AvoidZeroCompensation);
}

} // namespace quellis
