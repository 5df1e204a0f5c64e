/*
 * Holds the handler lists behind the typed signals, the process-wide table that maps a name to its
 * signal, and the shared signals themselves. The typed templates turn each handler into one
 * untyped form and pass it here with a key; a send then calls the live handlers synchronously, in
 * order of connection. Handlers end by disconnecting or by the death of their owner, and dead
 * entries are removed lazily by later calls. Nothing is locked, so all use has to stay on one
 * thread.
 */
#include "quellis/signals.hpp"

#include "quellis/configurations.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace quellis {

namespace detail {

SignalCore::SignalCore(std::string name) : _name(std::move(name)) {}

// Const because receivers() also cleans up; the list is mutable for this. Entries are shared
// pointers, so removing one here leaves the snapshot of a running send intact.
void SignalCore::_purge() const {
    std::erase_if(_entries, [](const std::shared_ptr<Entry> &e) { return !e->alive(); });
}

bool SignalCore::_add(HandlerKey key, RawHandler handler, std::weak_ptr<const void> owner, bool strong) {
    // A dead entry with the same key (an object that died and a new one at the same address) must not
    // pass for a duplicate, so purge first.
    _purge();
    // On a duplicate the handler already connected stays and the new one is dropped.
    for (const auto &e : _entries)
        if (e->key == key)
            return false;
    _entries.push_back(std::make_shared<Entry>(Entry{std::move(key), std::move(handler), std::move(owner), strong}));
    return true;
}

bool SignalCore::_connect(HandlerKey key, RawHandler handler, std::weak_ptr<const void> owner) {
    // An empty owner (not one that has died) would make a handler that is never called: a wiring mistake.
    const std::weak_ptr<const void> empty;
    // Two weak pointers that order neither way share the same ownership, and only an empty one
    // matches `empty`. An expired owner still has its control block, so it passes this test and
    // its entry is simply not alive.
    if (!owner.owner_before(empty) && !empty.owner_before(owner))
        throw PreconditionError("signal " + _name + ": a weak connection needs an owner token");
    return _add(std::move(key), std::move(handler), std::move(owner), false);
}

bool SignalCore::_connect_strong(HandlerKey key, RawHandler handler) {
    return _add(std::move(key), std::move(handler), {}, true);
}

bool SignalCore::disconnect(const HandlerKey &key) {
    bool found = false;
    for (auto &e : _entries)
        if (e->key == key && e->alive()) {
            // The flag has to be cleared before the purge: a running send holds the same Entry
            // through its snapshot and would not notice a removal from the list alone.
            e->connected = false; // a send running now skips it
            found = true;
        }
    _purge();
    return found;
}

std::vector<HandlerKey> SignalCore::receivers() const {
    _purge();
    std::vector<HandlerKey> keys;
    keys.reserve(_entries.size());
    for (const auto &e : _entries)
        keys.push_back(e->key);
    return keys;
}

// Tests each entry for life itself instead of purging, so dead entries may still be in the list.
bool SignalCore::is_connected(const HandlerKey &key) const {
    return std::any_of(_entries.begin(), _entries.end(),
                       [&](const std::shared_ptr<Entry> &e) { return e->key == key && e->alive(); });
}

void SignalCore::_send(const SignalSender &sender, const void *payload) const {
    // Handlers may connect or disconnect (themselves or others) while we run: walk a snapshot and check
    // each entry again just before its call.
    const auto snapshot = _entries;
    for (const auto &e : snapshot) {
        if (!e->connected)
            continue;
        std::shared_ptr<const void> hold;
        if (!e->strong) {
            // Locking both tests the owner and keeps its token from expiring until the handler has
            // returned.
            hold = e->owner.lock();
            if (!hold)
                continue;
        }
        // Keep the callable alive even if the handler disconnects itself.
        RawHandler handler = e->handler;
        // This calls a copy, so state that a function object keeps inside itself does not carry
        // over to the next send. An exception ends the loop.
        handler(sender, payload);
    }
}

// Serves the replay of stateful signals. Iterating over the live list works because the function
// returns right after the call, so a handler that connects or disconnects cannot disturb the loop.
// A key without a live entry results in no call.
void SignalCore::_call_one(const HandlerKey &key, const SignalSender &sender, const void *payload) const {
    for (const auto &e : _entries)
        if (e->key == key && e->alive()) {
            RawHandler handler = e->handler;
            handler(sender, payload);
            return;
        }
}

namespace {

// Never destroyed: handlers may still be disconnected from static destructors at exit.
std::map<std::string, std::unique_ptr<SignalCore>> &registry() {
    // Built at the first call, so static initialisers that create signals find the table ready.
    static auto *signals = new std::map<std::string, std::unique_ptr<SignalCore>>();
    return *signals;
}

// "std::type_identity<quellis::Forecast>" -> "quellis::Forecast".
std::string payload_name(const std::type_info &type) {
    int status = 0;
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : type.name();
    // The demangler allocates its result with malloc; after a failure the pointer is null, which
    // free accepts.
    std::free(demangled);
    const std::string wrapper = "std::type_identity<";
    // For "std::type_identity<bool>", 24 characters with a 19-character prefix, this keeps 24 - 19
    // - 1 = 4 characters from position 19: "bool".
    if (name.starts_with(wrapper) && name.ends_with(">"))
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    return name;
}

} // namespace

// Null tells named_signal that the name is new and the signal has to be created.
SignalCore *find_signal(const std::string &name) {
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second.get();
}

SignalCore &add_signal(std::unique_ptr<SignalCore> signal) {
    // Copied before the pointer is moved away. emplace does not replace an existing entry, so
    // references already handed out stay valid.
    auto name = signal->name();
    return *registry().emplace(std::move(name), std::move(signal)).first->second;
}

void throw_payload_mismatch(const SignalCore &found, const std::type_info &wanted) {
    throw TypeError("signal " + found.name() + " carries " + payload_name(found.payload_type()) + ", not " +
                    payload_name(wanted));
}

} // namespace detail

namespace signals {
Signal<bool> &evcharging_state_changed = named_signal<bool>("evcharging_state_changed");
Signal<bool> &evpluggedin_state_changed = named_signal<bool>("evpluggedin_state_changed");
Signal<Forecast> &forecast_changed = named_signal<Forecast>("forecast_changed");
Signal<void> &quellisstate_changed = named_signal<void>("quellisstate_changed");
Signal<OperatingState> &operating_state_changed = named_signal<OperatingState>("operating_state_changed");
Signal<void> &slot_changed = named_signal<void>("slot_changed");
Signal<std::vector<std::string>> &device_added = named_signal<std::vector<std::string>>("device_added");
Signal<std::vector<std::string>> &device_removed = named_signal<std::vector<std::string>>("device_removed");
// The stateful signals are objects of their own: the table holds only their handler lists, while
// the remembered value lives in the wrapper. A second wrapper with the same name would share the
// handlers but not the value.
StatefulSignal<PriolistPair> pv_surplus_priolist_changed("pv_surplus_priolist_changed");
StatefulSignal<std::vector<std::string>> limit_priolist_changed("limit_priolist_changed");
StatefulSignal<std::vector<PriolistEntry>> default_pv_surplus_priolist_changed("default_pv_surplus_priolist_changed");
StatefulSignal<DevConfigPvSurplus> dev_config_pv_surplus_changed("dev_config_pv_surplus_changed");
StatefulSignal<std::vector<std::string>> default_limit_priolist_changed("default_limit_priolist_changed");
StatefulSignal<std::vector<PriolistEntry>> pv_surplus_priolist_updated("pv_surplus_priolist_updated");
StatefulSignal<BatteryConfiguration> battery_config_changed("battery_config_changed");
StatefulSignal<bool> ems_initialized("ems_initialized");
} // namespace signals

const std::vector<const SignalView *> &all_signals() {
    using namespace signals;
    // Kept by hand: a new shared signal must be added here too, or count_all_receivers will miss
    // its handlers.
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

// Counts connections, so a handler on two signals counts twice. Signals that exist only in the
// table, such as those for device states, are not included.
std::size_t count_all_receivers() {
    std::size_t n = 0;
    for (const auto *s : all_signals())
        n += s->receivers().size();
    return n;
}

void forget_stateful_signal_data() {
    using namespace signals;
    // A generic lambda with a fold, since the wrappers have different payload types. Only the
    // remembered values go; the handlers stay connected. A new stateful signal has to be added to
    // the call below.
    auto forget = [](auto &...s) { (s.forget(), ...); };
    forget(pv_surplus_priolist_changed, limit_priolist_changed, default_pv_surplus_priolist_changed,
           dev_config_pv_surplus_changed, default_limit_priolist_changed, pv_surplus_priolist_updated,
           battery_config_changed, ems_initialized);
}

} // namespace quellis
