#pragma once
// Records the sends of chosen signals, in order, while alive. Stateful signals are connected without
// replay, so only sends made after `listen` are seen. `on_event` runs after an event was recorded (a test
// can make a receiver throw there).
#include "quellis/signals.hpp"

#include <any>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quellis::testing {

// One recorded send. The recorder listens to signals of many payload types, so it keeps the payload as a
// std::any; `data_as<T>()` throws std::bad_any_cast when T is not the signal's payload type.
struct RecordedArgs {
    SignalSender sender;
    std::any data; // empty for a signal without payload

    bool has_sender() const { return sender.has_value(); }
    bool has_data() const { return data.has_value(); }
    template <class T> const T *sender_ptr() const { return sender.as<T>(); }
    template <class T> const T &data_as() const { return std::any_cast<const T &>(data); }
};

class SignalRecorder : public SignalReceiver {
public:
    struct Event {
        std::string signal;
        RecordedArgs args;
    };

    template <class P> void listen(Signal<P> &signal) {
        signal.connect(HandlerKey(this, signal.name()), handler_for<P>(signal.name()), signal_token());
    }
    template <class P> void listen(StatefulSignal<P> &signal) {
        signal.connect(HandlerKey(this, signal.name()), handler_for<P>(signal.name()), signal_token(), false);
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto &e : events)
            out.push_back(e.signal);
        return out;
    }
    std::vector<Event> of(const std::string &signal) const {
        std::vector<Event> out;
        for (auto &e : events)
            if (e.signal == signal)
                out.push_back(e);
        return out;
    }
    void clear() { events.clear(); }

    std::vector<Event> events;
    std::function<void(const Event &)> on_event;

private:
    template <class P> auto handler_for(const std::string &name) {
        if constexpr (std::is_void_v<P>)
            return [this, name](const SignalSender &sender) { record(name, sender, {}); };
        else
            return [this, name](const SignalSender &sender, const P &data) { record(name, sender, std::any(data)); };
    }
    void record(const std::string &name, const SignalSender &sender, std::any data) {
        events.push_back(Event{name, RecordedArgs{sender, std::move(data)}});
        if (on_event) {
            Event copy = events.back();
            on_event(copy);
        }
    }
};

} // namespace quellis::testing
