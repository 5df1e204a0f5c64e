#pragma once
// Process-wide named signals: the parts of the daemon talk to each other through them instead of holding
// references. Everything runs on the one thread; a send calls every handler before it returns.
//
// A signal declares what it carries. `Signal<P>` hands one value of type P to its handlers at each send
// (`Signal<void>`: nothing); `StatefulSignal<P>` also remembers the last value and hands it to a handler that
// connects later. Sending another type, or connecting a handler that takes another type, does not compile:
// `send` takes exactly P (no conversions), a member handler takes `const P &`.
//
// Each send also says who sent it (`SignalSender`): by convention an object passes a pointer to itself as the
// class its receivers know it by (a device sends `static_cast<devices::BaseDevice *>(this)`); a send without a
// sender passes `{}`. A stateful signal's replay names the wrapper itself (`StatefulSignal<P> *`). Handlers that
// care take the sender first; the others take the payload only:
//   void on_config(const BatteryConfiguration &config);
//   void on_assigned(const SignalSender &sender, const devices::StateData &value);
//   void on_slot();                                   // a Signal<void>
//
// Example:
//   struct Manager : SignalReceiver {               // the SignalReceiver token dies with the object
//       Manager() { signals::battery_config_changed.connect(this, &Manager::on_battery_config); }
//       void on_battery_config(const BatteryConfiguration &config) { ... }
//   };
//   signals::battery_config_changed.send(this, BatteryConfiguration{});   // stored, then delivered
//
// The registry holds one signal per name for the whole process: the shared signals below and the devices'
// per-state signals ("<state>_changed", `Signal<devices::StateData>`). Asking for a name with another payload
// type than the one it was created with is a TypeError.
//
// Handlers are keyed (object + member function, a function pointer, or an explicit HandlerKey), so
// connecting the same handler twice is one connection. Disconnect through the same object pointer type
// and member as the connect (`disconnect(this, &Manager::on_battery_config)`). By default a signal holds a handler
// weakly through an owner token (a std::weak_ptr): once the owner is gone the handler is neither called nor counted.
// Plain signals also take a strong connection (`connect_strong`) for free-standing handlers.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "quellis/errors.hpp"

namespace quellis {

// Who sent a signal: an object's address and the class it was sent as, or none.
class SignalSender {
public:
    SignalSender() = default;
    SignalSender(std::nullptr_t) {}
    template <class T> SignalSender(T *object) : _object(object), _type(&typeid(T)) {}

    bool has_value() const { return _type != nullptr; }
    // The sender as a T, when it was sent as `T *` or `const T *` (not as a base or derived class); nullptr otherwise.
    template <class T> const T *as() const {
        return _type != nullptr && *_type == typeid(T) ? static_cast<const T *>(_object) : nullptr;
    }

private:
    const void *_object = nullptr;
    const std::type_info *_type = nullptr;
};

// Identifies one handler on a signal. Two connects with equal keys are one connection.
class HandlerKey {
public:
    // An explicit key: an object address plus a tag naming the handler within that object.
    HandlerKey(const void *object, std::string tag) : _object(object), _tag(std::move(tag)) {}

    // The key of a member function bound to an object: the object, the member pointer's bytes and its type.
    template <class C, class M> static HandlerKey member(const C *object, M method) {
        static_assert(std::is_member_function_pointer_v<M> && sizeof(M) <= CODE_BYTES);
        return HandlerKey(static_cast<const void *>(object), &method, sizeof method, typeid(M));
    }
    // The key of a free function.
    template <class F>
    requires std::is_function_v<F>
    static HandlerKey function(F *fn) { return HandlerKey(nullptr, &fn, sizeof fn, typeid(F *)); }

    const void *object() const { return _object; }
    bool operator==(const HandlerKey &other) const {
        return _object == other._object && _code == other._code &&
               (_code_type == other._code_type ||
                (_code_type && other._code_type && *_code_type == *other._code_type)) &&
               _tag == other._tag;
    }

private:
    // The bytes of a function or member function pointer (two words on this ABI) and the pointer's type.
    static constexpr std::size_t CODE_BYTES = 2 * sizeof(void *);
    HandlerKey(const void *object, const void *code, std::size_t size, const std::type_info &type)
        : _object(object), _code_type(&type) {
        static_assert(sizeof(void(HandlerKey::*)()) <= CODE_BYTES);
        std::memcpy(_code.data(), code, size < CODE_BYTES ? size : CODE_BYTES);
    }

    const void *_object;
    std::array<unsigned char, CODE_BYTES> _code{};
    const std::type_info *_code_type = nullptr;
    std::string _tag;
};

// An owner token to embed in (or derive from) any object that connects member handlers: when the object
// is destroyed the token dies and its handlers leave every signal. Copies get a token of their own.
class SignalReceiver {
public:
    SignalReceiver() : _token(std::make_shared<char>(0)) {}
    SignalReceiver(const SignalReceiver &) : SignalReceiver() {}
    // A copy keeps a token of its own, so there is nothing to assign (and nothing to guard against itself).
    SignalReceiver &operator=(const SignalReceiver &) { return *this; } // NOLINT(bugprone-unhandled-self-assignment)
    ~SignalReceiver() = default;

    std::weak_ptr<const void> signal_token() const { return _token; }
    // Lets the handlers go before the object is fully destroyed (call first in a destructor whose
    // members might send while they are torn down).
    void drop_signal_token() { _token.reset(); }

private:
    std::shared_ptr<char> _token;
};

// Common view of a plain signal and a StatefulSignal, whatever they carry: what the clean-up needs to count handlers.
class SignalView {
public:
    virtual ~SignalView() = default;
    virtual const std::string &name() const = 0;
    // The keys of the handlers connected now (handlers whose owner died are left out).
    virtual std::vector<HandlerKey> receivers() const = 0;
};

namespace detail {

// What a Signal<void> hands its handlers inside.
struct NoPayload {};
template <class P> using payload_t = std::conditional_t<std::is_void_v<P>, NoPayload, P>;

// The shape of a member function that can handle a Signal<P>: (const P &) or (const SignalSender &, const P &);
// for P void: () or (const SignalSender &).
template <class M, class P> struct member_handler : std::false_type {};
template <class C, class P> struct member_handler<void (C::*)(const P &), P> : std::true_type {
    using object_type = C;
    static constexpr bool takes_sender = false;
};
template <class C, class P> struct member_handler<void (C::*)(const SignalSender &, const P &), P> : std::true_type {
    using object_type = C;
    static constexpr bool takes_sender = true;
};
template <class C> struct member_handler<void (C::*)(), void> : std::true_type {
    using object_type = C;
    static constexpr bool takes_sender = false;
};
template <class C> struct member_handler<void (C::*)(const SignalSender &), void> : std::true_type {
    using object_type = C;
    static constexpr bool takes_sender = true;
};

template <class F, class P>
concept takes_sender_and_payload = (std::is_void_v<P>
                                        ? std::is_invocable_v<F &, const SignalSender &>
                                        : std::is_invocable_v<F &, const SignalSender &, const payload_t<P> &>);
template <class F, class P>
concept takes_payload = (std::is_void_v<P> ? std::is_invocable_v<F &> : std::is_invocable_v<F &, const payload_t<P> &>);

// Every handler is kept in one form: the sender and a pointer to the payload, which the typed surface
// guarantees to be a payload_t<P>.
using RawHandler = std::function<void(const SignalSender &, const void *)>;

template <class P, class F> RawHandler raw_handler(F handler) {
    using D = payload_t<P>;
    return [handler = std::move(handler)](const SignalSender &sender, const void *payload) mutable {
        const D &data = *static_cast<const D *>(payload);
        if constexpr (takes_sender_and_payload<F, P>) {
            if constexpr (std::is_void_v<P>)
                handler(sender);
            else
                handler(sender, data);
        } else if constexpr (std::is_void_v<P>) {
            (void)data;
            handler();
        } else {
            handler(data);
        }
    };
}

template <class P, class C, class M> RawHandler raw_member_handler(C *object, M method) {
    using D = payload_t<P>;
    return [object, method](const SignalSender &sender, const void *payload) {
        const D &data = *static_cast<const D *>(payload);
        if constexpr (member_handler<M, P>::takes_sender) {
            if constexpr (std::is_void_v<P>)
                (object->*method)(sender);
            else
                (object->*method)(sender, data);
        } else if constexpr (std::is_void_v<P>) {
            (void)data;
            (object->*method)();
        } else {
            (object->*method)(data);
        }
    };
}

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

// What every Signal<P> does whatever it carries: the keyed handler list, weak and strong holding, the send.
class SignalCore : public SignalView {
public:
    SignalCore(const SignalCore &) = delete;
    SignalCore &operator=(const SignalCore &) = delete;

    const std::string &name() const override { return _name; }
    std::vector<HandlerKey> receivers() const override;
    bool is_connected(const HandlerKey &key) const;
    // Returns whether a handler with this key was connected. Disconnecting an unknown handler is no error.
    bool disconnect(const HandlerKey &key);

    // typeid(std::type_identity<P>) of the Signal<P> (P may be incomplete or void).
    virtual const std::type_info &payload_type() const = 0;

protected:
    explicit SignalCore(std::string name);

    // Weak: the handler lives as long as `owner` does (an empty owner is a PreconditionError).
    // Returns false when a live handler with this key was already connected (nothing changes then).
    bool _connect(HandlerKey key, RawHandler handler, std::weak_ptr<const void> owner);
    bool _connect_strong(HandlerKey key, RawHandler handler);
    void _send(const SignalSender &sender, const void *payload) const;
    void _call_one(const HandlerKey &key, const SignalSender &sender, const void *payload) const;

private:
    struct Entry {
        HandlerKey key;
        RawHandler handler;
        std::weak_ptr<const void> owner;
        bool strong;
        bool connected = true;
        bool alive() const { return connected && (strong || !owner.expired()); }
    };
    bool _add(HandlerKey key, RawHandler handler, std::weak_ptr<const void> owner, bool strong);
    void _purge() const;

    std::string _name;
    mutable std::vector<std::shared_ptr<Entry>> _entries;
};

SignalCore *find_signal(const std::string &name);
SignalCore &add_signal(std::unique_ptr<SignalCore> signal);
[[noreturn]] void throw_payload_mismatch(const SignalCore &found, const std::type_info &wanted);

} // namespace detail

template <class F, class P>
concept signal_handler = detail::takes_sender_and_payload<F, P> || detail::takes_payload<F, P>;
template <class M, class P>
concept signal_member_handler = detail::member_handler<M, P>::value;

template <class P = void> class Signal final : public detail::SignalCore {
public:
    using Payload = P;

    explicit Signal(std::string name) : SignalCore(std::move(name)) {}

    const std::type_info &payload_type() const override { return typeid(std::type_identity<P>); }

    // Weak connection: the handler lives as long as `owner` does (an empty owner is a PreconditionError).
    // Returns false when a live handler with this key was already connected (nothing changes then).
    template <class F>
    requires signal_handler<F, P>
    bool connect(HandlerKey key, F handler, std::weak_ptr<const void> owner) {
        return _connect(std::move(key), detail::raw_handler<P>(std::move(handler)), std::move(owner));
    }
    // Strong connection: the signal keeps the handler until it is disconnected.
    template <class F>
    requires signal_handler<F, P>
    bool connect_strong(HandlerKey key, F handler) {
        return _connect_strong(std::move(key), detail::raw_handler<P>(std::move(handler)));
    }
    // A member function of an object that carries its own token (derives from SignalReceiver).
    template <class C, class M>
    requires signal_member_handler<M, P>
    bool connect(C *object, M method) {
        static_assert(std::is_base_of_v<SignalReceiver, C>, "pass an owner token or derive from SignalReceiver");
        return connect(object, method, static_cast<const SignalReceiver *>(object)->signal_token());
    }
    // A member function held through an explicit owner token (e.g. weak_from_this()).
    template <class C, class M>
    requires signal_member_handler<M, P>
    bool connect(C *object, M method, std::weak_ptr<const void> owner) {
        static_assert(std::is_base_of_v<typename detail::member_handler<M, P>::object_type, C>);
        return _connect(HandlerKey::member(object, method), detail::raw_member_handler<P>(object, method),
                        std::move(owner));
    }
    // A free function lives for the whole process: it is held strongly.
    template <class F>
    requires std::is_function_v<F> && signal_handler<F *, P>
    bool connect(F *fn) { return connect_strong(HandlerKey::function(fn), fn); }

    using SignalCore::disconnect;
    template <class C, class M>
    requires signal_member_handler<M, P>
    bool disconnect(C *object, M method) { return disconnect(HandlerKey::member(object, method)); }
    template <class F>
    requires std::is_function_v<F>
    bool disconnect(F *fn) { return disconnect(HandlerKey::function(fn)); }

    // Calls every handler connected when the send starts, in the order of connection. A handler that is
    // disconnected or whose owner dies during the send is skipped. A handler's error leaves the send
    // (the remaining handlers are not called). The payload must be a P itself, not something convertible to one.
    template <class D>
    requires(!std::is_void_v<P> && std::same_as<D, P>) void send(SignalSender sender, const D &payload) const {
        _send(sender, &payload);
    }
    void send(SignalSender sender = {}) const requires std::is_void_v<P> {
        const detail::NoPayload none;
        _send(sender, &none);
    }

    // Calls one handler directly, as a StatefulSignal's replay does (not through the signal).
    void call_one(const HandlerKey &key, SignalSender sender, const detail::payload_t<P> &payload) const {
        _call_one(key, sender, &payload);
    }
};

// The registry's signal of that name, created at the first request; the same object for the whole process.
// A TypeError when the name was first asked for with another payload type.
template <class P> Signal<P> &named_signal(const std::string &name) {
    detail::SignalCore *found = detail::find_signal(name);
    if (found == nullptr)
        return static_cast<Signal<P> &>(detail::add_signal(std::make_unique<Signal<P>>(name)));
    if (found->payload_type() != typeid(std::type_identity<P>))
        detail::throw_payload_mismatch(*found, typeid(std::type_identity<P>));
    return static_cast<Signal<P> &>(*found);
}

// A signal that remembers the payload of its last send and hands it to handlers that connect later.
// It shares its handlers with the registry's signal of the same name. Handlers are always held weakly.
// A payload that can be none (a std::optional) is not replayed while it is none.
template <class P> class StatefulSignal final : public SignalView {
    static_assert(!std::is_void_v<P>, "a stateful signal remembers a value: give it a payload type");

public:
    using Payload = P;

    explicit StatefulSignal(const std::string &name) : _signal(named_signal<P>(name)) {}
    StatefulSignal(const StatefulSignal &) = delete;
    StatefulSignal &operator=(const StatefulSignal &) = delete;

    const std::string &name() const override { return _signal.name(); }

    // Connects the handler; then, when `replay_last` and a payload is stored (not none: false, 0 and empty
    // lists count), calls it at once with this wrapper as sender. A replay error reaches the caller; the
    // handler stays connected.
    template <class F>
    requires signal_handler<F, P>
    void connect(HandlerKey key, F handler, std::weak_ptr<const void> owner, bool replay_last = true) {
        _signal.connect(key, std::move(handler), std::move(owner));
        _replay(key, replay_last);
    }
    template <class C, class M>
    requires signal_member_handler<M, P>
    void connect(C *object, M method, bool replay_last = true) {
        static_assert(std::is_base_of_v<SignalReceiver, C>, "pass an owner token or derive from SignalReceiver");
        connect(object, method, static_cast<const SignalReceiver *>(object)->signal_token(), replay_last);
    }
    template <class C, class M>
    requires signal_member_handler<M, P>
    void connect(C *object, M method, std::weak_ptr<const void> owner, bool replay_last = true) {
        _signal.connect(object, method, std::move(owner));
        _replay(HandlerKey::member(object, method), replay_last);
    }

    void disconnect(const HandlerKey &key) { _signal.disconnect(key); }
    template <class C, class M>
    requires signal_member_handler<M, P>
    void disconnect(C *object, M method) { _signal.disconnect(object, method); }

    std::vector<HandlerKey> receivers() const override { return _signal.receivers(); }

    // Stores the payload (none included), then sends it. A handler's error leaves the send; the payload stays stored.
    template <class D>
    requires std::same_as<D, P>
    void send(SignalSender sender, const D &payload) {
        _last_value = payload;
        _signal.send(sender, payload);
    }

    // The payload of the last send; empty before the first one and after `forget`.
    const std::optional<P> &last_value() const { return _last_value; }
    // Back to the empty state: nothing is replayed until the next send.
    void forget() { _last_value.reset(); }

    Signal<P> &signal() const { return _signal; }

private:
    void _replay(const HandlerKey &key, bool replay_last) {
        if (!replay_last || !_last_value)
            return;
        if constexpr (detail::is_optional<P>::value)
            if (!_last_value->has_value())
                return;
        // A copy: the handler may send on this signal again and replace the stored value.
        const P last = *_last_value;
        _signal.call_one(key, this, last);
    }

    Signal<P> &_signal;
    std::optional<P> _last_value;
};

// ---------------------------------------------------------------------------------------------------------------
// The shared signals

struct BatteryConfiguration;
struct DevConfigPvSurplus;
struct Forecast;
enum class OperatingState : int;
struct PriolistEntry;

// (default PV-surplus priority list, the user's PV-surplus priority list).
using PriolistPair = std::pair<std::vector<PriolistEntry>, std::vector<PriolistEntry>>;

namespace signals {
// The sixteen shared signals, created in this order when the program starts (use them from main on, not
// from another file's static initialisers). With each: what it carries, and the usual sender.
extern Signal<bool> &evcharging_state_changed;           // a charging state's new value; no sender
extern Signal<bool> &evpluggedin_state_changed;          // a plugged-in state's new value; no sender
extern Signal<Forecast> &forecast_changed;               // the new PV forecast; no sender
extern Signal<void> &quellisstate_changed;               // sender: the QuellisState
extern Signal<OperatingState> &operating_state_changed;  // the new operating state
extern Signal<void> &slot_changed;                       // no sender
extern Signal<std::vector<std::string>> &device_added;   // thing ids; sender: the configuration handler
extern Signal<std::vector<std::string>> &device_removed; // thing ids; sender: the configuration handler
extern StatefulSignal<PriolistPair> pv_surplus_priolist_changed;
extern StatefulSignal<std::vector<std::string>> limit_priolist_changed; // thing ids
extern StatefulSignal<std::vector<PriolistEntry>> default_pv_surplus_priolist_changed;
extern StatefulSignal<DevConfigPvSurplus> dev_config_pv_surplus_changed;
extern StatefulSignal<std::vector<std::string>> default_limit_priolist_changed; // thing ids
extern StatefulSignal<std::vector<PriolistEntry>> pv_surplus_priolist_updated;  // the merged PV-surplus list
extern StatefulSignal<BatteryConfiguration> battery_config_changed;
extern StatefulSignal<bool> ems_initialized; // sender: the EMS
} // namespace signals

// The sixteen shared signals in their fixed order (evcharging_state_changed ... ems_initialized).
const std::vector<const SignalView *> &all_signals();
// Handlers still connected to any of the sixteen.
std::size_t count_all_receivers();
// Makes every shared stateful signal forget its stored data (start of a pass).
void forget_stateful_signal_data();

} // namespace quellis
