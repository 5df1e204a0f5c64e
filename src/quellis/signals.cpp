#include "quellis/signals.hpp"

#include <algorithm>
#include <map>

namespace quellis {

Signal::Signal(std::string name) : _name(std::move(name)) {}

void Signal::_purge() const {
    std::erase_if(_entries, [](const std::shared_ptr<Entry> &e) { return !e->alive(); });
}

bool Signal::_connect(HandlerKey key, SignalHandler handler, std::weak_ptr<const void> owner, bool strong) {
    // A dead entry with the same key (an object that died and a new one at the same address) must not
    // pass for a duplicate, so purge first.
    _purge();
    for (const auto &e : _entries)
        if (e->key == key)
            return false;
    _entries.push_back(std::make_shared<Entry>(Entry{std::move(key), std::move(handler), std::move(owner), strong}));
    return true;
}

bool Signal::connect(HandlerKey key, SignalHandler handler, std::weak_ptr<const void> owner) {
    // An empty owner (not one that has died) would make a handler that is never called: a wiring mistake.
    const std::weak_ptr<const void> empty;
    if (!owner.owner_before(empty) && !empty.owner_before(owner))
        throw PreconditionError("signal " + _name + ": a weak connection needs an owner token");
    return _connect(std::move(key), std::move(handler), std::move(owner), false);
}

bool Signal::connect_strong(HandlerKey key, SignalHandler handler) {
    return _connect(std::move(key), std::move(handler), {}, true);
}

bool Signal::disconnect(const HandlerKey &key) {
    bool found = false;
    for (auto &e : _entries)
        if (e->key == key && e->alive()) {
            e->connected = false; // a send running now skips it
            found = true;
        }
    _purge();
    return found;
}

std::vector<HandlerKey> Signal::receivers() const {
    _purge();
    std::vector<HandlerKey> keys;
    keys.reserve(_entries.size());
    for (const auto &e : _entries)
        keys.push_back(e->key);
    return keys;
}

bool Signal::is_connected(const HandlerKey &key) const {
    return std::any_of(_entries.begin(), _entries.end(),
                       [&](const std::shared_ptr<Entry> &e) { return e->key == key && e->alive(); });
}

void Signal::send(std::any sender, std::any data) const {
    const SignalArgs args{std::move(sender), std::move(data)};
    // Handlers may connect or disconnect (themselves or others) while we run: walk a snapshot and check
    // each entry again just before its call.
    const auto snapshot = _entries;
    for (const auto &e : snapshot) {
        if (!e->connected)
            continue;
        std::shared_ptr<const void> hold;
        if (!e->strong) {
            hold = e->owner.lock();
            if (!hold)
                continue;
        }
        // Keep the callable alive even if the handler disconnects itself.
        SignalHandler handler = e->handler;
        handler(args);
    }
}

void Signal::call_one(const HandlerKey &key, const SignalArgs &args) const {
    for (const auto &e : _entries)
        if (e->key == key && e->alive()) {
            SignalHandler handler = e->handler;
            handler(args);
            return;
        }
}

Signal &named_signal(const std::string &name) {
    // Never destroyed: handlers may still be disconnected from static destructors at exit.
    static auto *registry = new std::map<std::string, std::unique_ptr<Signal>>();
    auto it = registry->find(name);
    if (it == registry->end())
        it = registry->emplace(name, std::make_unique<Signal>(name)).first;
    return *it->second;
}

StatefulSignal::StatefulSignal(const std::string &name) : _signal(named_signal(name)) {}

void StatefulSignal::connect(HandlerKey key, SignalHandler handler, std::weak_ptr<const void> owner, bool replay_last) {
    _signal.connect(key, std::move(handler), std::move(owner));
    if (replay_last && _last_value.has_value()) {
        SignalArgs args{std::any(static_cast<const StatefulSignal *>(this)), _last_value};
        _signal.call_one(key, args);
    }
}

void StatefulSignal::send(std::any sender, std::any data) {
    _last_value = data;
    _signal.send(std::move(sender), std::move(data));
}

namespace signals {
Signal &evcharging_state_changed = named_signal("evcharging_state_changed");
Signal &evpluggedin_state_changed = named_signal("evpluggedin_state_changed");
Signal &forecast_changed = named_signal("forecast_changed");
Signal &quellisstate_changed = named_signal("quellisstate_changed");
Signal &operating_state_changed = named_signal("operating_state_changed");
Signal &slot_changed = named_signal("slot_changed");
Signal &device_added = named_signal("device_added");
Signal &device_removed = named_signal("device_removed");
StatefulSignal pv_surplus_priolist_changed("pv_surplus_priolist_changed");
StatefulSignal limit_priolist_changed("limit_priolist_changed");
StatefulSignal default_pv_surplus_priolist_changed("default_pv_surplus_priolist_changed");
StatefulSignal dev_config_pv_surplus_changed("dev_config_pv_surplus_changed");
StatefulSignal default_limit_priolist_changed("default_limit_priolist_changed");
StatefulSignal pv_surplus_priolist_updated("pv_surplus_priolist_updated");
StatefulSignal battery_config_changed("battery_config_changed");
StatefulSignal ems_initialized("ems_initialized");
} // namespace signals

const std::vector<const SignalView *> &all_signals() {
    using namespace signals;
    static const std::vector<const SignalView *> all{
        &evcharging_state_changed,
        &evpluggedin_state_changed,
        &forecast_changed,
        &quellisstate_changed,
        &operating_state_changed,
        &slot_changed,
        &pv_surplus_priolist_changed,
        &limit_priolist_changed,
        &default_pv_surplus_priolist_changed,
        &default_limit_priolist_changed,
        &pv_surplus_priolist_updated,
        &dev_config_pv_surplus_changed,
        &battery_config_changed,
        &device_added,
        &device_removed,
        &ems_initialized,
    };
    return all;
}

std::size_t count_all_receivers() {
    std::size_t n = 0;
    for (const auto *s : all_signals())
        n += s->receivers().size();
    return n;
}

void forget_stateful_signal_data() {
    using namespace signals;
    for (StatefulSignal *s :
         {&pv_surplus_priolist_changed, &limit_priolist_changed, &default_pv_surplus_priolist_changed,
          &dev_config_pv_surplus_changed, &default_limit_priolist_changed, &pv_surplus_priolist_updated,
          &battery_config_changed, &ems_initialized})
        s->forget();
}

} // namespace quellis
