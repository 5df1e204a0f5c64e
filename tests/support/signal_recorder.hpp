#pragma once
// Records the sends of chosen signals, in order, while alive. Stateful signals are connected without
// replay, so only sends made after `listen` are seen. `on_event` runs after an event was recorded (a test
// can make a receiver throw there).
#include "quellis/signals.hpp"

#include <functional>
#include <string>
#include <vector>

namespace quellis::testing {

class SignalRecorder : public SignalReceiver {
public:
    struct Event {
        std::string signal;
        SignalArgs args;
    };

    void listen(Signal &signal) {
        signal.connect(HandlerKey(this, signal.name()), handler_for(signal.name()), signal_token());
    }
    void listen(StatefulSignal &signal) {
        signal.connect(HandlerKey(this, signal.name()), handler_for(signal.name()), signal_token(), false);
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
    SignalHandler handler_for(const std::string &name) {
        return [this, name](const SignalArgs &args) {
            events.push_back(Event{name, args});
            if (on_event) {
                Event copy = events.back();
                on_event(copy);
            }
        };
    }
};

} // namespace quellis::testing
