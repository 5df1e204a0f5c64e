#pragma once
// Process-wide named signals: the parts of the daemon talk to each other through them instead of holding
// references. Everything runs on the one thread; a send calls every handler before it returns.
//
// What travels with a send (`SignalArgs`):
//   - `sender`: who sent it, as a std::any; empty means none. By convention an object sends a pointer to
//     itself as the class its receivers know it by (a device sends `static_cast<devices::BaseDevice *>(this)`);
//     some signals carry a value instead (forecast_changed: the forecast record; operating_state_changed:
//     the new state). A stateful signal's replay carries `const StatefulSignal *` (the wrapper itself).
//   - `data`: the one named value of the send, as a std::any; empty means none. Stateful signals call it
//     `data`; the devices' per-state signals (`<state>_changed`) carry the state's new value here (the
//     value as the state record converted it: bool, std::int64_t, double, std::string or Json).
//   Read them with `sender_ptr<T>()` (a pointer sender, const or not), `data_as<T>()` (throws TypeError
//   naming both types when the held type differs) or `data_if<T>()` (nullptr when it differs or is none).
//
// Example:
//   struct Manager : SignalReceiver {               // the SignalReceiver token dies with the object
//       Manager() { signals::battery_config_changed.connect(this, &Manager::on_battery_config); }
//       void on_battery_config(const SignalArgs &args) {
//           const auto &config = args.data_as<BatteryConfiguration>();
//           ...
//       }
//   };
//   signals::battery_config_changed.send(this, BatteryConfiguration{});   // stored, then delivered
//   named_signal("currentPower_changed").send(static_cast<BaseDevice *>(dev), std::any(1234.0));
//
// Handlers are keyed (object + member function, a function pointer, or an explicit HandlerKey), so
// connecting the same handler twice is one connection. Disconnect through the same object pointer type
// and member as the connect (`disconnect(this, &Manager::on_battery_config)`). By default a signal holds a handler
// weakly through an owner token (a std::weak_ptr): once the owner is gone the handler is neither called nor counted.
// Plain signals also take a strong connection (`connect_strong`) for free-standing handlers.
//
// Payload types of the shared signals (what senders put in `data`):
//   pv_surplus_priolist_changed       std::pair<std::vector<PriolistEntry>, std::vector<PriolistEntry>>
//                                     (default list, list)
//   limit_priolist_changed, default_limit_priolist_changed, default_pv_surplus_priolist_changed,
//   pv_surplus_priolist_updated       std::vector<PriolistEntry>
//   dev_config_pv_surplus_changed     DevConfigPvSurplus
//   battery_config_changed            BatteryConfiguration
//   ems_initialized                   bool
//   device_added, device_removed      std::vector<std::string> (thing ids)
//   forecast_changed                  sender: the Forecast record; no data
//   quellisstate_changed              sender: the QuellisState; no data
//   evcharging_state_changed, evpluggedin_state_changed   sender: the charge point; data: bool
//   slot_changed                      no sender, no data
#include <any>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "quellis/errors.hpp"

namespace quellis {

struct SignalArgs {
    std::any sender;
    std::any data;

    bool has_sender() const { return sender.has_value(); }
    bool has_data() const { return data.has_value(); }

    // The sender as a pointer to T, whether it was sent as `T *` or `const T *`; nullptr otherwise.
    template <class T> const T *sender_ptr() const {
        if (auto p = std::any_cast<T *>(&sender))
            return *p;
        if (auto p = std::any_cast<const T *>(&sender))
            return *p;
        return nullptr;
    }
    // The sender held by value (e.g. a forecast record); nullptr when it holds something else.
    template <class T> const T *sender_if() const { return std::any_cast<T>(&sender); }
    template <class T> const T *data_if() const { return std::any_cast<T>(&data); }
    template <class T> const T &data_as() const {
        if (auto p = std::any_cast<T>(&data))
            return *p;
        throw TypeError(std::string("signal data is ") + (data.has_value() ? data.type().name() : "none") +
                        ", expected " + typeid(T).name());
    }
};

using SignalHandler = std::function<void(const SignalArgs &)>;

// Identifies one handler on a signal. Two connects with equal keys are one connection.
class HandlerKey {
public:
    // An explicit key: an object address plus a tag naming the handler within that object.
    HandlerKey(const void *object, std::string tag) : _object(object), _tag(std::move(tag)) {}

    // The key of a member function bound to an object.
    template <class C, class M> static HandlerKey member(const C *object, M method) {
        static_assert(std::is_member_function_pointer_v<M>);
        std::string tag(sizeof(M), '\0');
        std::memcpy(tag.data(), &method, sizeof(M));
        return HandlerKey(static_cast<const void *>(object), tag + typeid(M).name());
    }
    // The key of a free function.
    static HandlerKey function(void (*fn)(const SignalArgs &)) {
        std::string tag(sizeof(fn), '\0');
        std::memcpy(tag.data(), &fn, sizeof(fn));
        return HandlerKey(nullptr, "fn:" + tag);
    }

    const void *object() const { return _object; }
    bool operator==(const HandlerKey &other) const = default;

private:
    const void *_object;
    std::string _tag;
};

// An owner token to embed in (or derive from) any object that connects member handlers: when the object
// is destroyed the token dies and its handlers leave every signal. Copies get a token of their own.
class SignalReceiver {
public:
    SignalReceiver() : _token(std::make_shared<char>(0)) {}
    SignalReceiver(const SignalReceiver &) : SignalReceiver() {}
    SignalReceiver &operator=(const SignalReceiver &) { return *this; }
    ~SignalReceiver() = default;

    std::weak_ptr<const void> signal_token() const { return _token; }
    // Lets the handlers go before the object is fully destroyed (call first in a destructor whose
    // members might send while they are torn down).
    void drop_signal_token() { _token.reset(); }

private:
    std::shared_ptr<char> _token;
};

// Common view of a plain signal and a StatefulSignal: what the clean-up needs to count handlers.
class SignalView {
public:
    virtual ~SignalView() = default;
    virtual const std::string &name() const = 0;
    // The keys of the handlers connected now (handlers whose owner died are left out).
    virtual std::vector<HandlerKey> receivers() const = 0;
};

class Signal final : public SignalView {
public:
    explicit Signal(std::string name);
    Signal(const Signal &) = delete;
    Signal &operator=(const Signal &) = delete;

    const std::string &name() const override { return _name; }

    // Weak connection: the handler lives as long as `owner` does (an empty owner is a PreconditionError).
    // Returns false when a live handler with this key was already connected (nothing changes then).
    bool connect(HandlerKey key, SignalHandler handler, std::weak_ptr<const void> owner);
    // Strong connection: the signal keeps the handler until it is disconnected.
    bool connect_strong(HandlerKey key, SignalHandler handler);
    // A member function of an object that carries its own token (derives from SignalReceiver).
    template <class C, class M> bool connect(C *object, void (M::*method)(const SignalArgs &)) {
        static_assert(std::is_base_of_v<SignalReceiver, C>, "pass an owner token or derive from SignalReceiver");
        return connect(object, method, static_cast<const SignalReceiver *>(object)->signal_token());
    }
    // A member function held through an explicit owner token (e.g. weak_from_this()).
    template <class C, class M>
    bool connect(C *object, void (M::*method)(const SignalArgs &), std::weak_ptr<const void> owner) {
        static_assert(std::is_base_of_v<M, C>);
        return connect(
            HandlerKey::member(object, method), [object, method](const SignalArgs &a) { (object->*method)(a); },
            std::move(owner));
    }
    // A free function lives for the whole process: it is held strongly.
    bool connect(void (*fn)(const SignalArgs &)) { return connect_strong(HandlerKey::function(fn), fn); }

    // Returns whether a handler with this key was connected. Disconnecting an unknown handler is no error.
    bool disconnect(const HandlerKey &key);
    template <class C, class M> bool disconnect(C *object, void (M::*method)(const SignalArgs &)) {
        return disconnect(HandlerKey::member(object, method));
    }
    bool disconnect(void (*fn)(const SignalArgs &)) { return disconnect(HandlerKey::function(fn)); }

    std::vector<HandlerKey> receivers() const override;
    bool is_connected(const HandlerKey &key) const;

    // Calls every handler connected when the send starts, in the order of connection. A handler that is
    // disconnected or whose owner dies during the send is skipped. A handler's error leaves the send
    // (the remaining handlers are not called).
    void send(std::any sender = {}, std::any data = {}) const;

    // Calls one handler directly, as a StatefulSignal's replay does (not through the signal).
    void call_one(const HandlerKey &key, const SignalArgs &args) const;

private:
    struct Entry {
        HandlerKey key;
        SignalHandler handler;
        std::weak_ptr<const void> owner;
        bool strong;
        bool connected = true;
        bool alive() const { return connected && (strong || !owner.expired()); }
    };
    bool _connect(HandlerKey key, SignalHandler handler, std::weak_ptr<const void> owner, bool strong);
    void _purge() const;

    std::string _name;
    mutable std::vector<std::shared_ptr<Entry>> _entries;
};

// The registry's signal of that name, created at the first request; the same object for the whole process.
Signal &named_signal(const std::string &name);

// A signal that remembers the data of its last send and hands it to handlers that connect later.
// It shares its handlers with the registry's signal of the same name. Handlers are always held weakly.
class StatefulSignal final : public SignalView {
public:
    explicit StatefulSignal(const std::string &name);
    StatefulSignal(const StatefulSignal &) = delete;
    StatefulSignal &operator=(const StatefulSignal &) = delete;

    const std::string &name() const override { return _signal.name(); }

    // Connects the handler; then, when `replay_last` and data is stored (not none: false, 0 and empty
    // lists count as data), calls it at once with this wrapper as sender. A replay error reaches the
    // caller; the handler stays connected.
    void connect(HandlerKey key, SignalHandler handler, std::weak_ptr<const void> owner, bool replay_last = true);
    template <class C, class M>
    void connect(C *object, void (M::*method)(const SignalArgs &), bool replay_last = true) {
        static_assert(std::is_base_of_v<SignalReceiver, C>, "pass an owner token or derive from SignalReceiver");
        connect(object, method, static_cast<const SignalReceiver *>(object)->signal_token(), replay_last);
    }
    template <class C, class M>
    void connect(C *object, void (M::*method)(const SignalArgs &), std::weak_ptr<const void> owner,
                 bool replay_last = true) {
        static_assert(std::is_base_of_v<M, C>);
        connect(
            HandlerKey::member(object, method), [object, method](const SignalArgs &a) { (object->*method)(a); },
            std::move(owner), replay_last);
    }

    void disconnect(const HandlerKey &key) { _signal.disconnect(key); }
    template <class C, class M> void disconnect(C *object, void (M::*method)(const SignalArgs &)) {
        _signal.disconnect(object, method);
    }

    std::vector<HandlerKey> receivers() const override { return _signal.receivers(); }

    // Stores `data` (none included), then sends it. A handler's error leaves the send; the data stays stored.
    void send(std::any sender, std::any data);

    // The data of the last send; empty when none.
    const std::any &last_value() const { return _last_value; }
    // Back to the empty state: nothing is replayed until the next send.
    void forget() { _last_value.reset(); }

    Signal &signal() const { return _signal; }

private:
    Signal &_signal;
    std::any _last_value;
};

namespace signals {
// The sixteen shared signals, created in this order when the program starts (use them from main on, not
// from another file's static initialisers).
extern Signal &evcharging_state_changed;
extern Signal &evpluggedin_state_changed;
extern Signal &forecast_changed;
extern Signal &quellisstate_changed;
extern Signal &operating_state_changed;
extern Signal &slot_changed;
extern Signal &device_added;
extern Signal &device_removed;
extern StatefulSignal pv_surplus_priolist_changed;
extern StatefulSignal limit_priolist_changed;
extern StatefulSignal default_pv_surplus_priolist_changed;
extern StatefulSignal dev_config_pv_surplus_changed;
extern StatefulSignal default_limit_priolist_changed;
extern StatefulSignal pv_surplus_priolist_updated;
extern StatefulSignal battery_config_changed;
extern StatefulSignal ems_initialized;
} // namespace signals

// The sixteen shared signals in their fixed order (evcharging_state_changed ... ems_initialized).
const std::vector<const SignalView *> &all_signals();
// Handlers still connected to any of the sixteen.
std::size_t count_all_receivers();
// Makes every shared stateful signal forget its stored data (start of a pass).
void forget_stateful_signal_data();

} // namespace quellis
