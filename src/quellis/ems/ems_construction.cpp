// EMS: construction, hub connection, price data source and the small accessors.
#include "quellis/ems/ems.hpp"

#include "hubkit/hub_link.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/devices/epex_data_source.hpp"
#include "quellis/hub_plugin_interface/charging_session_config_handler.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/interrupt.hpp"
#include "quellis/truth.hpp"
#include "quellis/use_cases.hpp"

#include <algorithm>

namespace quellis {

// A setting of the optimisation client; the service's address is given to it as this base URL.
const char *const opti_base_url = "https://optimizer.quellis.invalid/api";

HubFactory hub_link_factory() {
    return [](const std::string &host, int port, const std::optional<std::string> &user,
              const std::optional<std::string> &password) -> std::shared_ptr<hubkit::HubClient> {
        return std::make_shared<hubkit::HubLink>(host, port, user, password);
    };
}

void pause_s(double seconds) {
    Clock &clock = process_clock();
    if (dynamic_cast<SystemClock *>(&clock) != nullptr) {
        // Real time: wake up in small steps so that Ctrl-C does not wait out a 5 s retry pause.
        double until = clock.monotonic() + seconds;
        for (double left = seconds; left > 0 && !interrupt_requested(); left = until - clock.monotonic())
            clock.sleep(std::min(left, 0.1));
    } else {
        clock.sleep(seconds);
    }
    check_interrupt();
}

EMS::EMS(std::string host_, int port_, std::optional<std::string> hub_user, std::optional<std::string> hub_pass,
         std::optional<std::string> opti_user_, std::optional<std::string> opti_pass_, bool test_forecast_,
         std::string test_forecast_file_, bool init_interpreter_, HubFactory hub_factory_)
    : host(std::move(host_)), user(std::move(hub_user)), password(std::move(hub_pass)), port(port_),
      init_interpreter(init_interpreter_), opti_user(std::move(opti_user_)), opti_pass(std::move(opti_pass_)),
      test_forecast(test_forecast_), test_forecast_file(std::move(test_forecast_file_)),
      hub_factory(hub_factory_ ? std::move(hub_factory_) : hub_link_factory()), _log(get_logger("quellis.ems")) {
    _initialized = false;
    // Controllers that connect later get false at once until initialisation sends true.
    signals::ems_initialized.send(this, false);

    _connect();

    device_manager = std::make_unique<DeviceManager>(*hubrpc);
    tervalon_config = std::make_unique<TervalonEnergyConfigHandler>(*hubrpc);

    slot_length = 900;
    update_interval = 0.5;
    _should_trigger_rescheduling = false;
    last_schedule_update = now() - 3600;
    use_cases_changed = false;
    use_cases.clear();

    // The optimisation client (opti_base_url, opti_user, opti_pass, slot_length, this, test_forecast,
    // test_forecast_file) is not part of this build yet; the EMS runs without it.
    plenopt = nullptr;
    _log.debug("Optimisation client not available; scheduling without the cloud optimizer.");

    next_schedule_update_ts = now() + 90000;
    next_health_report_time = 0;
    health_report_interval = 300;

    controllers.clear();
    slots.clear();

    // The first period starts at the current full hour; the first rescheduling lays out its slots.
    _set_new_period(round_time(std::nullopt, 3600, "down"));

    energy_logs.clear();
    _current_slot.reset();
    quellis_state_handler.reset();
    _epex_datasource_thing_id.reset();

    _set_epex_datasource();

    loop_duration_monitor = MeanAggregator{};

    signals::device_added.connect(this, &EMS::on_device_added_or_removed);
    signals::device_removed.connect(this, &EMS::on_device_added_or_removed);
}

EMS::~EMS() {
    // Handlers bound to this EMS leave every signal with it.
    drop_signal_token();
}

void EMS::_connect() {
    for (;;) {
        try {
            _log.debug("Connecting to the hub server {} port {}", host, port);
            if (truthy(user) && truthy(password)) {
                hubrpc = hub_factory(host, port, user, password);
            } else {
                _log.debug("Connecting to the hub without authentication");
                hubrpc = hub_factory(host, port, std::nullopt, std::nullopt);
            }
            hubrpc->handshake();
            _log.info("Connection to the hub sucessful.");
            return;
        } catch (const hubkit::ConnectionRefusedError &) {
            _log.error(Code{6}, "Connection Refused. Is the hub deamon running? ");
        } catch (const std::exception &e) {
            _log.error(Code{7}, "An unexpected error occured while trying to connect to the hub: {} ", e.what());
        }
        _log.info("Trying to reconnect in 5s.");
        pause_s(5);
    }
}

void EMS::_set_epex_datasource() {
    Json datasource_plugins = hubrpc->get_datasource_plugins();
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
    _log.debug("Found EPEX Data Source plugin: {}", *epex_datasource_thing_id);
    if (epex_datasource_thing_id == _epex_datasource_thing_id) {
        _log.debug("EPEX Data Source plugin already registered.");
        return;
    }
    device_manager->add_device(std::make_shared<devices::EPEXDataSource>(*epex_datasource_thing_id));
    _epex_datasource_thing_id = epex_datasource_thing_id;
    _log.info("Registered EPEX Data Source plugin {}", *epex_datasource_thing_id);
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
    return use_case_enabled(use_cases, HemsUseCase::Heating);
}
bool EMS::use_case_heating_rod() const {
    return use_case_enabled(use_cases, HemsUseCase::HeatingRod);
}
bool EMS::use_case_charging() const {
    return use_case_enabled(use_cases, HemsUseCase::Charging);
}
bool EMS::use_case_battery() const {
    return use_case_enabled(use_cases, HemsUseCase::Battery);
}
bool EMS::use_case_pv() const {
    return use_case_enabled(use_cases, HemsUseCase::Pv);
}
bool EMS::use_case_dyn_pricing() const {
    return use_case_enabled(use_cases, HemsUseCase::DynamicEPricing);
}
bool EMS::use_case_avoid_zero_compensation() const {
    return use_case_enabled(use_cases, HemsUseCase::AvoidZeroCompensation);
}

} // namespace quellis
