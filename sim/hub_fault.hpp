#pragma once
// What the simulated hub does wrong on purpose: a fault is armed for the requests it applies to (a method, a thing, a
// state, a value) and taken by them, a number of times or for a while. Armed by a test (SimHub::add_fault), over the
// wire (the control sim.fault) or by a household scenario's timed event (its member "fault"), all in the same form.
#include "quellis/platform/json.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quellis::sim {

enum class FaultKind {
    Error,         // an error answer with the fault's message
    Drop,          // the connection closes without an answer
    Stall,         // no answer for stall_s, then the normal answer (the request is carried out at once)
    Malformed,     // an answer frame that is not JSON
    MissingMember, // the normal answer without one top-level member
    Replace,       // a well-formed answer of the wrong shape: `replacement` instead of the normal answer
    // A slow hub: a write (execute_action) is answered at once and carried out delay_s later, or at a random time
    // from delay_s to delay_max_s; a write the hub would refuse is refused at once. Other requests pass. A fault of
    // another kind armed beside it goes first.
    Slow,
    Lost, // neither carried out nor answered: the caller waits until it gives up
};

// "error", "drop", "stall", "malformed", "missing_member", "replace", "slow", "lost"; throws std::invalid_argument.
FaultKind fault_kind_from_name(const std::string &name);
std::string fault_kind_name(FaultKind kind);

struct Fault {
    std::string method = "*"; // a hub method name, or "*" for any
    FaultKind kind = FaultKind::Error;
    int after = 0;         // calls of the method that pass first (fail the N-th call: after = N - 1)
    int times = 1;         // calls that fail then; a negative count fails until cleared
    double stall_s = 30.0; // Stall
    std::string member;    // MissingMember: the member to leave out; empty: the first one
    std::string message = "Simulated hub failure"; // Error
    // Error: the JSON-RPC error code of the answer; none: the hub's own (-32000). A handshake refused for its login
    // carries -32001.
    std::optional<int> code;
    Json replacement; // Replace: the answer sent instead (null by default)
    // Only requests about this thing ("thingId" of the parameters); empty: any.
    std::string thing_id;
    // execute_action only: only writes of the state of this name; empty: any.
    std::string state;
    // execute_action only: only writes of this value; none: any.
    std::optional<Json> value;
    // Process-clock time (epoch s) from which the fault no longer applies, whatever its count; none: by its count
    // only. A write refused for a while: a negative count and the moment the device takes writes again.
    std::optional<double> until;
    // How long the fault applies once armed, s: sets `until` when it is armed (unless set already); none: by its count.
    std::optional<double> lasts_s;
    // Slow: how long after its answer a write is carried out, s; with delay_max_s, a random time from delay_s to it.
    double delay_s = 2.0;
    std::optional<double> delay_max_s;
    // Slow: seeds the random delays as the fault is armed (the same seed, the same delays).
    std::optional<std::uint64_t> seed;
};

// A fault from the parameters of sim.fault: {"method", "kind", "after", "times", "stallSeconds", "member", "message",
// "code", "replacement", "thingId" | "thing", "state", "value", "seconds", "delaySeconds", "delayMaxSeconds", "seed"}.
// `thing_id_of` turns a "thing" (a scenario's key for it) into the thing's id. Throws HubRequestError for parameters
// of the wrong kind, std::invalid_argument for an unknown kind.
Fault fault_from_params(const Json &params, const std::function<std::string(const std::string &key)> &thing_id_of);

} // namespace quellis::sim
