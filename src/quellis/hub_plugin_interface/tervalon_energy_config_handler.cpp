/*
 * Reads the energy configuration from the hub, keeps the last accepted value of each kind and
 * signals what changed. One pass starts with the use cases, because they decide which of the later
 * sections are read at all. A list update builds a fresh set beside the stored one and swaps it in
 * when the two differ, moving a time stamp and checking for added or removed devices. An answer is
 * remembered only after its update went through, so one that threw is worked on again. Changed
 * priority lists go out as signals, and a merged PV-surplus list that comes back by signal is
 * written to the hub. Once system_initialized is false, EMS updates and merged-list writes do
 * nothing.
 */
#include "quellis/hub_plugin_interface/tervalon_energy_config_handler.hpp"

#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"
#include "quellis/platform/clock.hpp"
#include "quellis/platform/json_convert.hpp"

#include <algorithm>
#include <utility>

namespace quellis {

namespace {

Logger &energy_config_log() {
    return get_logger("quellis.hub_plugin_interface");
}

double now_s() {
    return process_clock().now();
}

// The list under `member` of a hub answer. A missing member is a KeyError, anything but a list a TypeError.
const Json &take_list(const Json &answer, const char *member) {
    if (!answer.is_object())
        throw TypeError(
            fmt::format("Hub answer for '{}' is {}, expected an object", member, json_convert::kind_name(answer)));
    auto it = answer.find(member);
    if (it == answer.end())
        throw KeyError(fmt::format("Hub answer lacks '{}'", member));
    if (!it->is_array())
        throw TypeError(fmt::format("Hub member '{}' is {}, expected a list", member, json_convert::kind_name(*it)));
    // The reference points into the answer, so a caller has to hold its hubkit::Answer for as long
    // as it uses the list.
    return *it;
}

// The thing id of one configuration entry: a missing member is a KeyError, a value that is no text a TypeError.
// null names no thing, as an empty id does, and is kept under the empty id.
std::string take_id(const Json &entry, const char *id_member) {
    if (!entry.is_object())
        throw TypeError(fmt::format("Configuration entry is {}, expected an object", json_convert::kind_name(entry)));
    auto it = entry.find(id_member);
    if (it == entry.end())
        throw KeyError(fmt::format("Configuration entry lacks '{}'", id_member));
    if (it->is_null())
        return {};
    if (!it->is_string())
        throw TypeError(
            fmt::format("Configuration member '{}' is {}, expected a text", id_member, json_convert::kind_name(*it)));
    return it->get<std::string>();
}

// Both loops in _read_hub_ems_config build their warning keys from these names, so a warning
// raised under a key is cleared under the same key.
constexpr const char *PRIOLIST_MEMBERS[] = {"pvSurplusPriolist", "defaultPvSurplusPriolist", "limitPriolist",
                                            "defaultLimitPriolist"};

} // namespace

// Compares two entries without their top-level "lastChanged", so an entry that was merely saved
// again counts as equal: {"id": "a", "lastChanged": 1} and {"id": "a", "lastChanged": 2} give
// true. A "lastChanged" nested deeper still takes part.
bool compare_config_elements(const Json &old_entry, const Json &new_entry) {
    // Copies, because the erase below must not touch the stored configuration or the hub's answer.
    Json a = old_entry;
    Json b = new_entry;
    if (a.is_object())
        a.erase("lastChanged");
    if (b.is_object())
        b.erase("lastChanged");
    return json_equal_unordered(a, b);
}

TervalonEnergyConfigHandler::TervalonEnergyConfigHandler(hubkit::HubClient &hubrpc) : hubrpc(hubrpc) {
    // Without replay: a merged list sent before this handler existed belongs to an earlier pass.
    signals::pv_surplus_priolist_updated.connect(this, &TervalonEnergyConfigHandler::_on_pv_surplus_priolist_updated,
                                                 false);
    // Runs after the connect and reads everything once, so a constructed handler already holds the
    // hub's values. An error from one of the reads leaves the constructor.
    update_all();
}

// Runs one full pass in a fixed order. An exception from any step ends the pass: the steps before
// it keep their new values and the ones after it keep their old ones. A section whose use case is
// switched off is not read, and what was stored for it stays as it was.
void TervalonEnergyConfigHandler::update_all() {
    // Has to come first, since the use_case_enabled checks below look at the list it stores.
    update_use_cases();
    update_root_meter();
    if (use_case_enabled(use_cases, HemsUseCase::Charging)) {
        update_charging_config();
        update_charging_optimization_config();
    }
    if (use_case_enabled(use_cases, HemsUseCase::Heating))
        update_heating_configs();
    if (use_case_enabled(use_cases, HemsUseCase::Switch))
        update_switch_configs();
    if (use_case_enabled(use_cases, HemsUseCase::HeatingRod))
        update_heating_rod_config();
    if (use_case_enabled(use_cases, HemsUseCase::DynamicEPricing))
        update_dyn_e_pricing_config();
    update_pv_config();
    update_battery_config();
    update_phase_limit();
    update_grid_support();
    update_ems_config();
    update_dev_config_pv_surplus();
    // Reached only when each step above returned normally. Until then update_pv_config makes no
    // device check.
    first_update_done = true;
}

// ---- simple values -----------------------------------------------------------------------------------------

void TervalonEnergyConfigHandler::update_use_cases() {
    hubkit::Answer answer = hubrpc.read(hubkit::Read::hems_use_cases);
    if (_unchanged(hubkit::Read::hems_use_cases, answer))
        return;
    const Json &list = take_list(*answer, "availableUseCases");
    auto fresh = json_convert::convert<std::vector<std::string>>(list, "availableUseCases");
    // Order counts in this comparison: the same use cases in another sequence are stored again and
    // move the stamp.
    if (fresh != use_cases) {
        use_cases = std::move(fresh);
        use_cases_last_changed = now_s();
    }
    _went_through(hubkit::Read::hems_use_cases, answer);
}

// Overwrites the id on each read, without the check for a known answer. A missing or null id, or
// an answer that is no object, clears the stored one, so an old root meter does not outlive its
// removal from the hub.
void TervalonEnergyConfigHandler::update_root_meter() {
    hubkit::Answer shared = hubrpc.read(hubkit::Read::root_meter);
    const Json &answer = *shared;
    auto it = answer.is_object() ? answer.find("rootMeterThingId") : answer.end();
    if (!answer.is_object() || it == answer.end() || it->is_null())
        root_meter_id.reset();
    else
        root_meter_id = json_convert::convert<std::string>(*it, "rootMeterThingId");
}

void TervalonEnergyConfigHandler::update_phase_limit() {
    hubkit::Answer shared = hubrpc.read(hubkit::Read::phase_limit);
    const Json &answer = *shared;
    // Null stands for "no limit given". It replaces an earlier limit as soon as the hub stops
    // sending one.
    phase_limit = answer.is_object() ? answer.value("housholdPhaseLimit", Json(nullptr)) : Json(nullptr);
}

void TervalonEnergyConfigHandler::update_grid_support() {
    hubkit::Answer shared = hubrpc.read(hubkit::Read::grid_support_thing_id);
    const Json &answer = *shared;
    // The hub answers the id as text; anything else names no grid-operator device.
    if (answer.is_string())
        grid_support_thing_id = answer.get<std::string>();
    else
        grid_support_thing_id.reset();
}

// ---- records per thing -------------------------------------------------------------------------------------

void TervalonEnergyConfigHandler::update_heating_configs() {
    hubkit::Answer answer = hubrpc.read(hubkit::Read::heating_configs);
    const Json &entries = take_list(*answer, "heatingConfigurations");
    // Logged ahead of the check for a known answer, so the count shows up on each read, also when
    // nothing changed.
    energy_config_log().debug("Found number of heating configs: {}", entries.size());
    if (_unchanged(hubkit::Read::heating_configs, answer))
        return;
    // Built apart from the stored set. If one entry lacks its id or cannot be parsed, the
    // exception drops this partial set and heating_configs stays whole.
    KeyedConfigs<HeatingConfiguration> fresh;
    for (auto &entry : entries)
        fresh.put(take_id(entry, "heatPumpThingId"), HeatingConfiguration::from_json(entry));
    if (!(fresh == heating_configs)) {
        // Must run before the move below, while the old and the fresh set are both intact.
        _check_for_changed_devices(heating_configs, fresh);
        heating_configs = std::move(fresh);
        heating_last_changed = now_s();
    }
    // Also reached when the content turned out equal, so the next read of this same answer stops
    // at the check above.
    _went_through(hubkit::Read::heating_configs, answer);
}

// Works as the heating update does: all entries are parsed before anything stored is touched, and
// the device check sees the old set before the move replaces it.
void TervalonEnergyConfigHandler::update_switch_configs() {
    hubkit::Answer answer = hubrpc.read(hubkit::Read::switch_configs);
    const Json &entries = take_list(*answer, "switchConfigurations");
    energy_config_log().debug("Found number of switch configs: {}", entries.size());
    if (_unchanged(hubkit::Read::switch_configs, answer))
        return;
    KeyedConfigs<SwitchConfiguration> fresh;
    for (auto &entry : entries)
        fresh.put(take_id(entry, "switchThingId"), SwitchConfiguration::from_json(entry));
    if (!(fresh == switch_configs)) {
        _check_for_changed_devices(switch_configs, fresh);
        switch_configs = std::move(fresh);
        switch_last_changed = now_s();
    }
    _went_through(hubkit::Read::switch_configs, answer);
}

// ---- raw entries of which the first is used ----------------------------------------------------------------

template <class R>
void TervalonEnergyConfigHandler::_update_raw_configs(hubkit::Read what, const char *list, const char *id_member,
                                                      FirstRecordConfigs<R> &store, double &stamp, int multiple_code,
                                                      const char *multiple_text, bool is_battery) {
    // Shared by the heating rod, charging, charging optimisation and battery updates. `stamp`
    // refers to the caller's member, so setting it here moves that kind's own change time. Each
    // entry is kept as raw JSON under its thing id, and extra entries are stored too: the warning
    // only says that the first one gets used.
    hubkit::Answer answer = hubrpc.read(what);
    const Json &entries = take_list(*answer, list);
    if (entries.size() > 1)
        energy_config_log().warning(Code{multiple_code}, "{}", multiple_text);
    // An entry that names no battery configures nothing; said on every read.
    auto names_no_battery = [](const Json &entry) {
        // An entry that is no object counts as naming no battery as well. For batteries it is
        // therefore skipped, where the other kinds get a TypeError from take_id. A null id is
        // skipped here too instead of being kept under the empty id.
        auto it = entry.is_object() ? entry.find("batteryThingId") : entry.end();
        return !entry.is_object() || it == entry.end() || it->is_null();
    };
    // Not a reason to return yet: the loop below still has to report the ignored battery entries.
    // It then leaves `fresh` empty, which is why the function must return before comparing `fresh`
    // with the store.
    const bool unchanged = _unchanged(what, answer);
    KeyedConfigs<Json> fresh;
    for (auto &entry : entries) {
        if (is_battery && names_no_battery(entry)) {
            energy_config_log().debug(
                "Battery configuration is missing 'batteryThingId'. This configuration will be ignored.");
            continue;
        }
        if (!unchanged)
            fresh.put(take_id(entry, id_member), entry);
    }
    if (unchanged)
        return;
    if (!(fresh == store)) {
        _check_for_changed_devices(store, fresh);
        stamp = now_s();
        store = std::move(fresh);
        // Sent after the store was replaced, so battery_config() is asked once the new set is in
        // place. The other three kinds announce no change of content here, they only move their
        // stamp.
        if (is_battery)
            signals::battery_config_changed.send(this, battery_config());
    }
    _went_through(what, answer);
}

void TervalonEnergyConfigHandler::update_heating_rod_config() {
    _update_raw_configs(hubkit::Read::heating_rod_configs, "heatingRodConfigurations", "heatingRodThingId",
                        _heating_rod_configs, heating_rod_last_changed, 9,
                        "Multiple heating rod configurations setup in the hub. Using first configuration. This may "
                        "not be the one you want. Please ensure there's only one heating rod configuration in the hub.",
                        false);
}

void TervalonEnergyConfigHandler::update_charging_config() {
    _update_raw_configs(hubkit::Read::charging_configs, "chargingConfigurations", "evChargerThingId", _charging_configs,
                        charging_last_changed, 10,
                        "Multiple charging configurations setup in the hub. Using first configuration. This may not "
                        "be the one you want. Please ensure there's only one charging configuration in the hub.",
                        false);
}

void TervalonEnergyConfigHandler::update_charging_optimization_config() {
    _update_raw_configs(
        hubkit::Read::charging_optimization_configs, "chargingOptimizationConfigurations", "evChargerThingId",
        _charging_optimization_configs, charging_optimization_last_changed, 11,
        "Multiple charging_optimization configurations setup in the hub. Using first configuration. This may not be "
        "the one you want. Please ensure there's only one charging_optimization configuration in the hub.",
        false);
}

void TervalonEnergyConfigHandler::update_battery_config() {
    _update_raw_configs(hubkit::Read::battery_configs, "batteryConfigurations", "batteryThingId", _battery_configs,
                        battery_last_changed, 12,
                        "Multiple battery configurations setup in the hub. Using first configuration. This may not "
                        "be the one you want. Please ensure there's only one battery configuration in the hub.",
                        true);
}

// Keeps two views of the same answer. The set keyed by thing id serves the device check, while the
// raw list in pv_configs decides about the change stamp. The two are compared separately, so a
// mere reordering can move pv_last_changed without any device being reported.
void TervalonEnergyConfigHandler::update_pv_config() {
    hubkit::Answer answer = hubrpc.read(hubkit::Read::pv_configs);
    if (_unchanged(hubkit::Read::pv_configs, answer))
        return;
    const Json &entries = take_list(*answer, "pvConfigurations");
    KeyedConfigs<Json> fresh;
    for (auto &entry : entries)
        fresh.put(take_id(entry, "pvThingId"), entry);
    if (!(fresh == _pv_configs)) {
        // The first read only learns the PV systems; nobody could have registered them yet.
        if (first_update_done)
            _check_for_changed_devices(_pv_configs, fresh);
        _pv_configs = std::move(fresh);
    }
    // The list as such keeps its order: a reordering is a change here.
    if (!json_equal_unordered(entries, pv_configs)) {
        pv_configs = entries;
        pv_last_changed = now_s();
    }
    _went_through(hubkit::Read::pv_configs, answer);
}

void TervalonEnergyConfigHandler::update_dyn_e_pricing_config() {
    hubkit::Answer answer = hubrpc.read(hubkit::Read::dynamic_e_pricing_configs);
    const Json &entries = take_list(*answer, "dynamicElectricPricingConfigurations");
    // Asked before the test for an empty list, because asking also forgets the remembered answer
    // when it differs. Say answer A went through, then an empty list arrives, then A again: A is
    // no longer remembered, so it is read anew and fills the configuration that the empty list
    // cleared.
    const bool unchanged = _unchanged(hubkit::Read::dynamic_e_pricing_configs, answer);
    if (entries.empty()) {
        // No entry means no dynamic pricing: an empty object replaces whatever was configured
        // before.
        dyn_e_pricing_config = Json::object();
        return;
    }
    if (entries.size() > 1)
        energy_config_log().warning(Code{13},
                                    "Multiple dynamic energy pricing configurations setup in the hub. Using first "
                                    "configuration. This may not be the one you want. Please ensure there's only one "
                                    "dynamic energy pricing configuration in the hub.");
    if (unchanged)
        return;
    const Json &first = entries.front();
    if (!first.is_object())
        throw TypeError(
            fmt::format("Dynamic pricing configuration is {}, expected an object", json_convert::kind_name(first)));
    // Only the first entry is compared and kept, so changes in later entries leave the
    // configuration and its stamp alone.
    if (!json_equal_unordered(first, dyn_e_pricing_config)) {
        dyn_e_pricing_config = first;
        dyn_e_pricing_last_changed = now_s();
    }
    _went_through(hubkit::Read::dynamic_e_pricing_configs, answer);
}

// ---- PV-surplus settings and EMS configuration --------------------------------------------------------------

void TervalonEnergyConfigHandler::_fallback(const std::string &key, bool active, const std::string &message) {
    if (!active) {
        _active_fallbacks.erase(key);
        return;
    }
    // insert reports through `second` whether the key was new, which is what limits the warning to
    // the start of a fallback.
    if (_active_fallbacks.insert(key).second)
        energy_config_log().warning("{}", message);
}

void TervalonEnergyConfigHandler::update_dev_config_pv_surplus() {
    hubkit::Answer shared = hubrpc.read(hubkit::Read::dev_config_pv_surplus);
    if (_unchanged(hubkit::Read::dev_config_pv_surplus, shared))
        return;
    const Json &answer = *shared;
    if (!answer.is_object())
        throw TypeError(fmt::format("Hub answer for 'devConfigPvSurplus' is {}, expected an object",
                                    json_convert::kind_name(answer)));
    auto it = answer.find("devConfigPvSurplus");
    bool missing = it == answer.end() || it->is_null();
    _fallback("devConfigPvSurplus", missing,
              "No PV surplus settings ('devConfigPvSurplus') found in the hub. Using the default settings.");
    // Missing settings are treated as the default settings, so deleting them on the hub resets
    // changed values and signals that like any other change.
    DevConfigPvSurplus fresh = missing ? DevConfigPvSurplus{} : DevConfigPvSurplus::from_json(*it);
    if (!(fresh == dev_config_pv_surplus)) {
        // Stored before the signal goes out, so a receiver that looks at this handler finds the
        // new settings. update_ems_config does it the other way round.
        dev_config_pv_surplus = fresh;
        signals::dev_config_pv_surplus_changed.send(this, fresh);
    }
    _went_through(hubkit::Read::dev_config_pv_surplus, shared);
}

// Gives the hub's current EMS configuration for updating as well as for the read-change-write in
// the two writers. It returns a copy, so a writer can alter its lists without touching the
// remembered one. Only the first element of the hub's list is used, and a missing, null or empty
// list gives an empty configuration.
EmsConfiguration TervalonEnergyConfigHandler::_read_hub_ems_config() {
    hubkit::Answer shared = hubrpc.read(hubkit::Read::ems_config);
    // The last read had this very answer: its warnings stand as they are, its configuration is this one.
    if (_ems_config_read && _ems_config_read->first.same_as(shared))
        return _ems_config_read->second;
    // Dropped before parsing, so after an exception below nothing is remembered and the next call
    // parses again.
    _ems_config_read.reset();
    const Json &answer = *shared;
    if (!answer.is_object())
        throw TypeError(fmt::format("Hub answer for 'emsConfigurations' is {}, expected an object",
                                    json_convert::kind_name(answer)));
    auto it = answer.find("emsConfigurations");
    if (it != answer.end() && !it->is_null() && !it->is_array())
        throw TypeError(
            fmt::format("Hub member 'emsConfigurations' is {}, expected a list", json_convert::kind_name(*it)));
    // A fresh hub holds no EMS configuration yet; the default list written at initialisation creates it.
    bool missing = it == answer.end() || it->is_null() || it->empty();
    _fallback("emsConfigurations", missing,
              "No EMS configuration ('emsConfigurations') found in the hub. Using empty priority lists.");
    // Without a configuration no member can be wrong, so the warnings about single members are
    // cleared. Should a configuration with a null list turn up later, it is logged again.
    if (missing) {
        for (auto name : PRIOLIST_MEMBERS) {
            _fallback(std::string("null ") + name, false, "");
            _fallback(std::string("not a list ") + name, false, "");
        }
        _ems_config_read.emplace(shared, EmsConfiguration{});
        return EmsConfiguration{};
    }
    // A copy, because faulty members are erased from it below and the answer itself is shared.
    Json data = it->front();
    if (data.is_object()) {
        // A list given as null or as anything but a list (a text, even one with a list's JSON in it) is read as a
        // missing one: the rest of the configuration is used, and the default list written at initialisation
        // mends it on the hub.
        for (auto name : PRIOLIST_MEMBERS) {
            // Each member is checked on every newly parsed answer, also when it is fine or absent:
            // that call with `false` is what ends an earlier warning. The two keys are separate,
            // so a member going from null to a text ends one warning and starts the other.
            const auto member = data.find(name);
            const bool is_null = member != data.end() && member->is_null();
            const bool not_a_list = member != data.end() && !member->is_null() && !member->is_array();
            _fallback(std::string("null ") + name, is_null,
                      fmt::format("EMS configuration member '{}' is null. Using an empty list.", name));
            _fallback(std::string("not a list ") + name, not_a_list,
                      fmt::format("EMS configuration member '{}' is {}, not a list. Using an empty list.", name,
                                  not_a_list ? json_convert::kind_name(*member) : ""));
            // Erasing makes the faulty member look absent to from_hub_data, while the other lists
            // keep their content. `member` must not be used after this.
            if (is_null || not_a_list)
                data.erase(name);
        }
    }
    EmsConfiguration config = EmsConfiguration::from_hub_data(data);
    _ems_config_read.emplace(shared, config);
    return config;
}

// Compares the hub's lists with those of the last update and signals each difference. Before the
// system is initialized it does not even read, so ems_config keeps its value and differences are
// found by the first update afterwards.
void TervalonEnergyConfigHandler::update_ems_config() {
    if (!system_initialized) {
        energy_config_log().debug("System not initialized yet. Skipping EMS config update.");
        return;
    }
    EmsConfiguration fresh = _read_hub_ems_config();
    if (fresh.default_limit_priolist != ems_config.default_limit_priolist) {
        energy_config_log().debug("Default limit priolist changed");
        signals::default_limit_priolist_changed.send(this, fresh.default_limit_priolist);
    }
    if (fresh.limit_priolist != ems_config.limit_priolist) {
        energy_config_log().debug("Limit priolist changed");
        signals::limit_priolist_changed.send(this, fresh.limit_priolist);
    }
    // Both PV-surplus lists travel in one signal, so a change in either one sends the pair,
    // default list first.
    if (fresh.default_pv_surplus_priolist != ems_config.default_pv_surplus_priolist ||
        fresh.pv_surplus_priolist != ems_config.pv_surplus_priolist) {
        energy_config_log().debug("PV surplus priolist changed");
        signals::pv_surplus_priolist_changed.send(
            this, std::make_pair(fresh.default_pv_surplus_priolist, fresh.pv_surplus_priolist));
    }
    // Stored only after the sends: a receiver that writes a merged list back has done so by now, and the
    // next update sees that write as a change.
    ems_config = std::move(fresh);
}

// Writes the given configuration, or the stored ems_config when there is none. The hub takes one
// object under "emsConfiguration", while reading yields a list under "emsConfigurations".
void TervalonEnergyConfigHandler::_write_ems_config(const std::optional<EmsConfiguration> &config) {
    const EmsConfiguration &written = config ? *config : ems_config;
    Json params = Json::object();
    params["emsConfiguration"] = written.to_hub_dict();
    hubrpc.set_ems_config(params);
}

// Replaces a single list. The configuration is read first because the write sends it as a whole,
// and the other lists have to go back as the hub has them. Before initialization and after cleanup
// the call returns without writing.
void TervalonEnergyConfigHandler::write_pv_surplus_priolist(const std::vector<PriolistEntry> &priolist) {
    if (!system_initialized)
        return;
    EmsConfiguration config = _read_hub_ems_config();
    config.pv_surplus_priolist = priolist;
    _write_ems_config(config);
}

// Sets the default list and leaves a filled current list as it is. With default [a, b], an empty
// current list becomes [a, b] too, while a current [b, a] keeps its order. Unlike
// write_pv_surplus_priolist it does not wait for system_initialized.
void TervalonEnergyConfigHandler::write_default_pv_surplus_priolist(
    const std::vector<PriolistEntry> &default_priolist) {
    EmsConfiguration config = _read_hub_ems_config();
    // An empty list has not been set up yet: start it from the default.
    if (config.pv_surplus_priolist.empty())
        config.pv_surplus_priolist = default_priolist;
    config.default_pv_surplus_priolist = default_priolist;
    _write_ems_config(config);
}

// Can run inside update_ems_config, when a receiver of pv_surplus_priolist_changed answers with a
// merged list at once. The write leaves ems_config alone.
void TervalonEnergyConfigHandler::_on_pv_surplus_priolist_updated(const std::vector<PriolistEntry> &merged) {
    write_pv_surplus_priolist(merged);
}

void TervalonEnergyConfigHandler::cleanup() {
    // Cleared first, so update_ems_config and write_pv_surplus_priolist do nothing from here on,
    // even if called directly.
    system_initialized = false;
    signals::pv_surplus_priolist_updated.disconnect(this,
                                                    &TervalonEnergyConfigHandler::_on_pv_surplus_priolist_updated);
}

// ---- answers read before ------------------------------------------------------------------------------------

bool TervalonEnergyConfigHandler::_unchanged(hubkit::Read what, const hubkit::Answer &answer) {
    auto it = _went_through_with.find(what);
    if (it != _went_through_with.end() && it->second.same_as(answer))
        return true;
    // From here on the kind is being updated; only an update that goes through remembers its answer.
    if (it != _went_through_with.end())
        _went_through_with.erase(it);
    return false;
}

// Belongs at the very end of an update. Called earlier, it would make a later exception permanent,
// since the same answer would be skipped on the next read.
void TervalonEnergyConfigHandler::_went_through(hubkit::Read what, const hubkit::Answer &answer) {
    _went_through_with.insert_or_assign(what, answer);
}

// ---- device check ------------------------------------------------------------------------------------------

void TervalonEnergyConfigHandler::_send_device_changes(const std::vector<std::string> &old_ids,
                                                       const std::vector<std::string> &new_ids) {
    // Keeps the order of `ids`, and an id listed twice there is reported twice.
    auto missing_from = [](const std::vector<std::string> &ids, const std::vector<std::string> &other) {
        std::vector<std::string> out;
        for (auto &id : ids)
            if (std::find(other.begin(), other.end(), id) == other.end())
                out.push_back(id);
        return out;
    };
    auto removed = missing_from(old_ids, new_ids);
    if (!removed.empty())
        signals::device_removed.send(this, removed);
    auto added = missing_from(new_ids, old_ids);
    if (!added.empty())
        signals::device_added.send(this, added);
}

} // namespace quellis
