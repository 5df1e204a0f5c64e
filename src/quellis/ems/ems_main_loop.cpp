// EMS: the main loop, the initialisation in its first cycle, the refresh at the head of every cycle and the
// orderly shutdown.
#include "quellis/ems/ems.hpp"

#include "hubkit/hub_client.hpp"
#include "quellis/charging.hpp"
#include "quellis/controllers/cp_controller.hpp"
#include "quellis/controllers/sg_ready_hp_controller.hpp"
#include "quellis/device_manager.hpp"
#include "quellis/devices/charge_point.hpp"
#include "quellis/devices/heat_pump.hpp"
#include "quellis/devices/pv.hpp"
#include "quellis/ems/ems_shell.hpp"
#include "quellis/helpers.hpp"
#include "quellis/hub_plugin_interface/charging_session_config_handler.hpp"
#include "quellis/hub_plugin_interface/quellis_state.hpp"
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/interrupt.hpp"
#include "quellis/platform/json_convert.hpp"
#include "quellis/power_flow_manager/power_flow_constrains.hpp"
#include "quellis/power_flow_manager/prio_power_flow_manager.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

namespace quellis {

void EMS::run() {
    while (_should_run()) {
        _loop_start_time = now();
        _log.debug("=================================================");
        if (!initialized())
            _initialize();

        // The texts of the debug lines are made only when they are written: at the default level they would cost
        // every cycle for nothing.
        const bool debugging = _log.enabled(Level::DEBUG);
        if (debugging) {
            _log.debug("{}", json_convert::repr(_use_cases));
            _log.debug("State: {}", operating_state_name(_quellis_state_handler->state.get_operating_state()));
        }

        // A handler may have named the end already (the configuration lists changed during the refresh).
        const auto end_pass = [this](PassEnd why) {
            if (!_pass_end)
                _pass_end = why;
        };
        try {
            _update();
        } catch (const ThingNotFoundError &e) {
            _log.error("{}: Error updating devices. Exiting.", e.what());
            end_pass(PassEnd::refresh_failed);
            return;
        } catch (const std::exception &e) {
            pause_s(1);
            _log.error("{}: Trying to reconnect to the hub...", e.what());
            end_pass(PassEnd::refresh_failed);
            return;
        }

        // A charge point the last pass left charging that this pass does not control, whose switch-off the hub
        // refused, is switched off again at the pace of every write control relies on.
        if ((left_charging() || !left_held_down().empty()) &&
            process_clock().monotonic() - _left_charging_tried_s >= LEFT_CHARGING_RETRY_S)
            _settle_left_charging();
        _reschedule_step();

        // BUSY stands while the optimiser's run goes on.
        if (!rescheduling_pending())
            _quellis_state_handler->state.set_operating_state(_cycle_operating_state());
        _quellis_state_handler->heartbeat();

        _health_report();
        if (use_case_charging())
            _update_charging_session();
        _apply_controllers();
        _publish_controller_status();

        _check_use_cases_changed();
        if (_use_cases_changed) {
            _log.info("Use cases changed. Reinitializing...");
            end_pass(PassEnd::use_cases_changed);
            return;
        }

        try {
            _check_configs_changed();
        } catch (const ThingNotFoundError &e) {
            _log.error("{}: Error updating devices. Exiting.", e.what());
            end_pass(PassEnd::refresh_failed);
            return;
        }

        if (use_case_pv())
            _write_energy_logs();
        _check_slot_changed();
        if (debugging && use_case_pv()) {
            auto slot = _get_current_slot();
            auto entry = slot ? _energy_logs.find(*slot) : _energy_logs.end();
            _log.debug("{}", entry != _energy_logs.end() ? entry->second.to_string() : std::string("None"));
        }

        // The one safe point of a cycle for a keyboard interrupt: nothing is half written here.
        pause_s(update_interval);

        _loop_end_time = now();
        double loop_duration = *_loop_end_time - *_loop_start_time;
        _loop_duration_monitor.add(loop_duration);
        if (_log.enabled(Level::DEBUG))
            _log.debug("Last loop took {} seconds", float_text(loop_duration));
    }
}

void EMS::_initialize() {
    _log.debug("Initializing...");
    _settle_left_charging();
    _charging_session_config = std::make_unique<ChargingSessionConfigHandler>(*_hubrpc);

    _hand_configs_to_plenopt();

    _use_cases = tervalon_config->use_cases;

    device_manager->update_devices();
    tervalon_config->update_all();

    _quellis_state_handler = std::make_unique<QuellisStateHandler>(*_hubrpc);
    _quellis_state_handler->write();

    _check_configs_changed();
    _reschedule();
    // Also without the charging use case: a session the last pass kept is then ended here.
    _take_over_charging_session();

    set_initialized(true);
    // From here on this pass hands it back on every way out, through its controller's clean-up.
    if (left_charging() && _controls_charge_point(left_charging()->cp_thing_id))
        take_left_charging();
    std::vector<std::string> taken_over;
    for (const auto &device : left_held_down())
        if (_controls_device(device.thing_id))
            taken_over.push_back(device.thing_id);
    for (const auto &thing_id : taken_over)
        take_left_held_down(thing_id);

    if (_options.init_interpreter)
        run_debug_shell(*this);

    if (!_make_limit_tier())
        _log.error(Code{4}, "Grid_support or NTP cant be found");
    _prio_power_flow_manager = std::make_shared<pfm::PrioPowerFlowManager>(*device_manager);

    tervalon_config->write_default_pv_surplus_priolist(generate_default_priolist());

    for (const auto &hp : get_hps()) {
        if (hp->has_interface("smartmeterconsumerassignable")) {
            hp->get_signal("assigned_changed", true)
                .connect(this, static_cast<void (EMS::*)(const SignalSender &, const devices::StateData &)>(
                                   &EMS::_on_hp_assigned_changed));
            if (!hp->is_actual_power_value_available())
                _on_hp_assigned_changed(*hp, false);
        } else if (hp->has_interface("smartgridheatpump")) {
            _on_hp_assigned_changed(*hp, false);
        }
    }
}

bool EMS::_make_limit_tier() {
    auto grid_support = get_grid_support();
    auto ntp = get_ntp();
    if (!grid_support || !ntp)
        return false;
    _limit_tier = std::make_shared<pfm::LimitTier>(*device_manager, grid_support, ntp, get_pvs(), *tervalon_config);
    _limit_tier->take_over_lpp_value(pfm::take_parked_lpp_value());
    return true;
}

void EMS::_update() {
    tervalon_config->update_all();
    // A thing of the household's roles that the hub did not list is looked for again in the list the last refresh
    // read, and refreshed with the others once taken up; the setting may have been mended meanwhile too.
    const bool meter_taken_up = !get_ntp() && take_up_role_thing(RoleThing::grid_meter, false);
    const bool grid_operator_taken_up = !get_grid_support() && take_up_role_thing(RoleThing::grid_operator, false);
    _hand_reading_bounds_to_devices();
    device_manager->update_devices();
    if (!_limit_tier && initialized() && (meter_taken_up || grid_operator_taken_up) && _make_limit_tier())
        _log.info("The grid operator's limits are kept from now on: its device and the grid connection meter are "
                  "both there.");
    if (_limit_tier)
        _limit_tier->update_limits();
    if (_prio_power_flow_manager) {
        // Without a grid meter there is no surplus to measure. That is the household's configuration, not a
        // passing fault: ending the pass would only repeat it, and would stop the schedules and the grid
        // operator's limits with it.
        if (device_manager->get_ntp()) {
            _prio_power_flow_manager->update();
        } else if (!_no_grid_meter_reported) {
            _log.warning("No grid meter configured: the PV surplus is not distributed.");
            _no_grid_meter_reported = true;
        }
    }
}

void EMS::_check_use_cases_changed() {
    std::set<std::string> now_enabled(tervalon_config->use_cases.begin(), tervalon_config->use_cases.end());
    std::set<std::string> noted(_use_cases.begin(), _use_cases.end());
    if (now_enabled != noted) {
        _log.info("Use cases changed: {}", json_convert::repr(tervalon_config->use_cases));
        _use_cases_changed = true;
    }
}

void EMS::on_device_added_or_removed(const std::vector<std::string> &) {
    _log.info("Devices added or removed. Triggering rescheduling.");
    if (!_pass_end)
        _pass_end = PassEnd::configuration_lists_changed;
    cleanup();
    throw DeviceAddedRemovedError();
}

void EMS::cleanup() {
    // A run of the optimiser still going ends at once: the pass is over.
    _stop_rescheduling(rescheduling_stop_wait_s);
    _park_charging_session();
    _keep_limit_holds_for_left_car();
    // The next pass goes on with the feed-in limit read last, should its own first reading be a glitch.
    if (_limit_tier)
        pfm::park_lpp_value(_limit_tier->lpp_value_w());
    _release(false);
    _park_left_charging();
    _park_writes_on_their_way();
    int timeout_counter = 0;
    for (;;) {
        ++timeout_counter;
        _log.debug("Waiting for signals to be removed...");
        process_clock().sleep(0.1);
        std::size_t n_receivers = 0;
        std::vector<std::string> per_signal;
        for (const SignalView *signal : all_signals()) {
            std::size_t n = signal->receivers().size();
            n_receivers += n;
            per_signal.push_back(fmt::format("{}: {}", signal->name(), n));
        }
        _log.debug("Currently {} signals registered: [{}]", n_receivers, fmt::join(per_signal, ", "));
        if (n_receivers == 0)
            return;
        process_clock().sleep(1);
        if (timeout_counter > 10) {
            _log.error(Code{5}, "Timeout while waiting for signals to be removed.");
            throw ProcessExit{1};
        }
    }
}

void EMS::cleanup_on_exit() {
    // The devices first, whatever a run of the optimiser still going does (a request that waits, a file that hangs):
    // the run is stopped after, with what is left of the bound, and left to end on its own if it does not.
    const auto stop_run = [this] {
        _stop_rescheduling(
            std::clamp(stop_bound_left_s().value_or(0.0), rescheduling_stop_grace_s, rescheduling_stop_wait_on_exit_s));
    };
    try {
        // Nothing carries a session over a process's end: the charge point's clean-up finishes it, and its final
        // record goes to the hub.
        _release(true);
        _write_final_charging_record();
    } catch (...) {
        stop_run();
        throw;
    }
    stop_run();
}

void EMS::write_kept_session_record_on_exit() {
    write_kept_session_record(*_hubrpc);
}

void write_kept_session_record(hubkit::HubClient &hub) {
    auto kept = take_parked_charging_session();
    if (!kept)
        return;
    Logger &log = get_logger("quellis.ems");
    try {
        check_stop_bound();
        // A connection that is gone is opened anew by the first request (the way out allows new connections).
        ChargingSessionConfigHandler record(hub);
        // Another session's record now, or the hub has none: nothing of this one is left to write.
        if (!kept->is_running_record(record.data_raw))
            return;
        kept->finish();
        record.set_data(kept->sync_dict());
        record.write_charging_session();
        log.info("Charging session {} ended with the process; its final record is written.", cut_text(kept->uuid));
    } catch (const std::exception &e) {
        log.error("Could not write the final record of charging session {}: {}", cut_text(kept->uuid), e.what());
    }
}

bool hand_back_left_charging(hubkit::HubClient &hub) {
    const auto &parked = left_charging();
    if (!parked)
        return true;
    Logger &log = get_logger("quellis.ems");
    try {
        hub.execute_action(parked->cp_thing_id, parked->power_state_type_id, false);
    } catch (const hubkit::RequestRefusedError &e) {
        log.warning("The hub refused to switch off charge point \"{}\", which the last pass left charging: {}",
                    cut_text(parked->cp_thing_id), e.hub_message());
        return false;
    }
    const auto left = take_left_charging();
    log.info("Charge point \"{}\" switched off: the last pass left it charging, and no pass controls it now.",
             cut_text(left->cp_thing_id));
    return true;
}

bool hand_back_left_held_down(hubkit::HubClient &hub, const std::function<bool(const std::string &)> &keep) {
    Logger &log = get_logger("quellis.ems");
    bool all = true;
    std::vector<std::string> handed_back;
    for (const auto &device : left_held_down()) {
        if (keep && keep(device.thing_id))
            continue;
        try {
            hub.execute_action(device.thing_id, device.state_type_id, device.hand_back);
        } catch (const hubkit::RequestRefusedError &e) {
            log.warning("The hub refused to hand back {} \"{}\", which the last pass left held down by the grid "
                        "operator's limit: {}",
                        device.what, cut_text(device.thing_id), e.hub_message());
            all = false;
            continue;
        }
        handed_back.push_back(device.thing_id);
        log.info("{} \"{}\" handed back ({}): the last pass left it held down by the grid operator's limit, and no "
                 "pass controls it now.",
                 device.what, cut_text(device.thing_id), device.hand_back.dump());
    }
    for (const auto &thing_id : handed_back)
        take_left_held_down(thing_id);
    return all;
}

void EMS::_settle_left_charging() {
    const auto &left = left_charging();
    const bool charge_point = left && !_controls_charge_point(left->cp_thing_id);
    const bool held = std::any_of(left_held_down().begin(), left_held_down().end(),
                                  [&](const LeftHeldDown &device) { return !_controls_device(device.thing_id); });
    if (!charge_point && !held)
        return;
    _left_charging_tried_s = process_clock().monotonic();
    if (charge_point)
        hand_back_left_charging(*_hubrpc);
    if (held)
        hand_back_left_held_down(*_hubrpc, [this](const std::string &thing_id) { return _controls_device(thing_id); });
}

bool EMS::_controls_charge_point(const std::string &thing_id) const {
    return std::any_of(_controllers.begin(), _controllers.end(), [&](const auto &controller) {
        return dynamic_cast<const controllers::CPController *>(controller.get()) &&
               controller->device->hub_thing_id == thing_id;
    });
}

bool EMS::_controls_device(const std::string &thing_id) const {
    return std::any_of(_controllers.begin(), _controllers.end(),
                       [&](const auto &controller) { return controller->device->hub_thing_id == thing_id; });
}

void EMS::_keep_limit_holds_for_left_car() {
    const bool car_left_on = std::any_of(_controllers.begin(), _controllers.end(), [](const auto &controller) {
        const auto *cp_ctrl = dynamic_cast<const controllers::CPController *>(controller.get());
        return cp_ctrl && cp_ctrl->leaves_car_on_for_next_pass();
    });
    if (!car_left_on)
        return;
    for (const auto &controller : _controllers)
        if (auto *hp_ctrl = dynamic_cast<controllers::SGReadyHPController *>(controller.get()))
            hp_ctrl->keep_limit_hold_over_pass_end();
}

void EMS::_park_left_charging() {
    for (const auto &controller : _controllers) {
        const auto *cp_ctrl = dynamic_cast<const controllers::CPController *>(controller.get());
        if (!cp_ctrl)
            continue;
        if (cp_ctrl->left_on_for_next_pass()) {
            park_left_charging(*cp_ctrl->left_on_for_next_pass());
            continue;
        }
        // A switch-off the hub refused, left unanswered or could not be sent leaves the charge point on as surely as
        // a pass that leaves it: the next pass takes it over or switches it off again, and so does the way out.
        const bool pending = _cleanup_pending && std::find(_cleanup_pending->begin(), _cleanup_pending->end(),
                                                           controller.get()) != _cleanup_pending->end();
        const auto &cp = *controller->device;
        if (pending && cp.is_initialized()) {
            const auto states = static_cast<const devices::ChargePoint &>(cp).states();
            if (states->power.value)
                park_left_charging(LeftCharging{cp.hub_thing_id, states->power.stateTypeId});
        }
    }
}

void EMS::_park_writes_on_their_way() {
    devices::WritesOnTheirWay writes;
    for (const auto &device : device_manager->devices())
        if (auto on_their_way = device->writes_on_their_way(); !on_their_way.empty())
            writes.emplace(device->hub_thing_id, std::move(on_their_way));
    devices::park_writes_on_their_way(std::move(writes));
}

void EMS::_write_final_charging_record() {
    auto *cp_ctrl = dynamic_cast<controllers::CPController *>(get_cp_controller());
    if (!cp_ctrl || !cp_ctrl->charging_session || !cp_ctrl->charging_session->is_finished() ||
        !_charging_session_config)
        return;
    const auto record = cp_ctrl->session_sync_dict();
    if (!record)
        return;
    check_stop_bound();
    try {
        _charging_session_config->set_data(*record);
        try {
            _charging_session_config->write_charging_session();
        } catch (const hubkit::RequestTimedOutError &) {
            // Left unanswered: made once more, over a new connection, within what is left of the bound.
            check_stop_bound();
            _charging_session_config->write_charging_session();
        }
    } catch (const hubkit::RequestRefusedError &e) {
        _log.warning("The hub refused the final record of charging session {}: {}",
                     cut_text(cp_ctrl->charging_session->uuid), e.what());
    } catch (const hubkit::HubError &e) {
        _log.error("Could not write the final record of charging session {}: {}",
                   cut_text(cp_ctrl->charging_session->uuid), e.what());
    }
}

void EMS::_release(bool on_the_way_out) {
    signals::device_added.disconnect(this, &EMS::on_device_added_or_removed);
    signals::device_removed.disconnect(this, &EMS::on_device_added_or_removed);

    // The state handler's own handlers leave the signals with it.
    _quellis_state_handler.reset();
    tervalon_config->cleanup();
    if (_prio_power_flow_manager)
        _prio_power_flow_manager->cleanup();
    auto &pending = _cleanup_pending.emplace();
    for (const auto &controller : _controllers)
        if (controller->cleanup_hands_device_back())
            pending.push_back(controller.get());
    if (on_the_way_out)
        _refresh_before_handing_back();
    for (const auto &controller : _controllers)
        _clean_up(*controller, on_the_way_out);
    // What the hub left unanswered (a request lost on its way, or answered too late) or refused is made once more,
    // over a new connection, within what is left of the bound: the rest of the hand-back had its turn first.
    if (!on_the_way_out)
        return;
    const std::vector<controllers::BaseController *> unanswered = pending;
    for (auto *controller : unanswered) {
        const bool refused =
            std::find(_cleanup_refused.begin(), _cleanup_refused.end(), controller) != _cleanup_refused.end();
        _log.info("Handing {} \"{}\" back once more: the hub {} a request of it.", controller->class_name(),
                  cut_text(controller->device->hub_thing_id), refused ? "refused" : "left unanswered");
        _clean_up(*controller, true);
    }
}

void EMS::_clean_up(controllers::BaseController &controller, bool on_the_way_out) {
    if (on_the_way_out)
        check_stop_bound();
    const auto failed = [&](const std::exception &e) {
        _log.error("While cleanup controller \"{}\", {}", controller.class_name(), e.what());
    };
    const std::uint64_t given_up_before = _hubrpc->requests_timed_out();
    const std::uint64_t refused_before = controller.device->writes_refused();
    bool refused = false, cut = false;
    try {
        controller.cleanup();
    } catch (const hubkit::RequestRefusedError &e) {
        failed(e);
        refused = true;
    } catch (const hubkit::RequestTimedOutError &e) {
        // Given up with its connection: the next requests go over a new one.
        failed(e);
    } catch (const hubkit::HubError &e) {
        failed(e);
        // On the way out nothing reconnects: whatever is left cannot be sent.
        if (on_the_way_out)
            throw CleanupCut{"the connection to the hub failed"};
        cut = true;
    } catch (const std::exception &e) {
        failed(e);
    }
    // A request of its clean-up that the hub did not answer in time was given up, a write of it was refused, or its
    // connection failed, whether the controller passed the error on or logged it itself: its device is not known to
    // be handed back.
    refused = refused || controller.device->writes_refused() != refused_before;
    std::erase(_cleanup_refused, &controller);
    if (refused)
        _cleanup_refused.push_back(&controller);
    if (_hubrpc->requests_timed_out() == given_up_before && !refused && !cut && _cleanup_pending)
        std::erase(*_cleanup_pending, &controller);
}

void EMS::_refresh_before_handing_back() {
    // The clean-ups write only what differs from the device records, and those show the hub as the last refresh
    // found it, before the writes of the cycle that ended: read afresh, a device the cycle had just switched on is
    // seen on, and switched off.
    check_stop_bound();
    const auto go_by_last_reading = [this](const std::exception &e) {
        _log.warning("Could not read the devices before handing them back ({}); going by what was read last.",
                     e.what());
    };
    try {
        device_manager->update_devices();
    } catch (const hubkit::RequestRefusedError &e) {
        go_by_last_reading(e);
    } catch (const hubkit::RequestTimedOutError &e) {
        // Given up with its connection; the clean-ups' writes go over a new one.
        go_by_last_reading(e);
    } catch (const hubkit::HubError &e) {
        _log.error("Could not read the devices before handing them back: {}", e.what());
        throw CleanupCut{"the connection to the hub failed"};
    } catch (const std::exception &e) {
        go_by_last_reading(e);
    }
}

bool EMS::cleanup_pending_refused() const {
    return _cleanup_pending && std::any_of(_cleanup_pending->begin(), _cleanup_pending->end(), [&](const auto *c) {
               return std::find(_cleanup_refused.begin(), _cleanup_refused.end(), c) != _cleanup_refused.end();
           });
}

std::vector<std::string> EMS::cleanup_pending() const {
    std::vector<std::string> out;
    auto text = [](const controllers::BaseController &controller) {
        return fmt::format("{} of {} \"{}\"", controller.class_name(), controller.device->class_name(),
                           cut_text(controller.device->hub_thing_id));
    };
    if (_cleanup_pending) {
        for (const auto *controller : *_cleanup_pending)
            out.push_back(text(*controller));
    } else {
        for (const auto &controller : _controllers)
            if (controller->cleanup_hands_device_back())
                out.push_back(text(*controller));
    }
    return out;
}

} // namespace quellis
