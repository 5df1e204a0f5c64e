#pragma once
// One error hierarchy for the daemon. Process exit and interrupts are not std::exceptions, so a
// catch-all for errors never swallows them.
#include <optional>
#include <stdexcept>
#include <string>

namespace quellis {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A key that must be there is missing (a record member, a map entry).
class KeyError : public Error {
public:
    using Error::Error;
};

// A value of the right kind but unusable (unknown enum text, out of range).
class ValueError : public Error {
public:
    using Error::Error;
};

// A value of the wrong kind (text where a number was declared, wrong device class).
class TypeError : public Error {
public:
    using Error::Error;
};

// An operation that a class does not offer (a base with no answer of its own).
class NotImplementedError : public Error {
public:
    NotImplementedError() : Error("") {}
    using Error::Error;
};

// An operation called in a state that does not allow it.
class PreconditionError : public Error {
public:
    using Error::Error;
};

// What the device refresh knows of a configured thing that is missing on the hub.
struct ThingNotFoundPayload {
    std::optional<std::string> hub_thing_class_id; // none when the thing was never found
    std::string hub_thing_id;
    std::string type; // the device's class name ("HeatPump")
};

// A configured thing is not on the hub. The device refresh attaches the payload; start-up gives only a text.
class ThingNotFoundError : public Error {
public:
    using Error::Error;
    ThingNotFoundError(const std::string &text, ThingNotFoundPayload payload_)
        : Error(text), payload(std::move(payload_)) {}
    std::optional<ThingNotFoundPayload> payload;
};

// A configured thing was added to or removed from the hub's configuration lists.
class DeviceAddedRemovedError : public Error {
public:
    DeviceAddedRemovedError()
        : Error("Device added or removed. Quellis will shut down and restart to reinitialize EMS.") {}
    using Error::Error;
};

// Thrown to end the process with a status from deep inside a pass (e.g. cleanup giving up).
// Deliberately not derived from std::exception.
struct ProcessExit {
    int status;
};

// Thrown when SIGINT or SIGTERM arrives; not an error either.
struct KeyboardInterrupt {};

} // namespace quellis
