/*
 * Builds a Fault from JSON parameters and converts fault kinds to and from their wire names.
 * fault_from_params starts from a default Fault and overwrites members with what the parameters
 * give. It only describes the fault: until stays unset here, and a duration is just stored in
 * lasts_s. Unusable input ends in an exception, so no half-filled Fault is returned.
 */
#include "sim/hub_fault.hpp"

#include "sim/household.hpp"

#include <stdexcept>

namespace quellis::sim {

// Matches exactly, case included. A new kind needs a line here and a case in fault_kind_name, or
// the names no longer convert both ways.
FaultKind fault_kind_from_name(const std::string &name) {
    if (name == "error")
        return FaultKind::Error;
    if (name == "drop")
        return FaultKind::Drop;
    if (name == "stall")
        return FaultKind::Stall;
    if (name == "malformed")
        return FaultKind::Malformed;
    if (name == "missing_member")
        return FaultKind::MissingMember;
    if (name == "replace")
        return FaultKind::Replace;
    if (name == "slow")
        return FaultKind::Slow;
    if (name == "lost")
        return FaultKind::Lost;
    throw std::invalid_argument("unknown fault kind \"" + name + "\"");
}

std::string fault_kind_name(FaultKind kind) {
    switch (kind) {
    case FaultKind::Error:
        return "error";
    case FaultKind::Drop:
        return "drop";
    case FaultKind::Stall:
        return "stall";
    case FaultKind::Malformed:
        return "malformed";
    case FaultKind::MissingMember:
        return "missing_member";
    case FaultKind::Replace:
        return "replace";
    case FaultKind::Slow:
        return "slow";
    case FaultKind::Lost:
        return "lost";
    }
    // Reached only by a value that is none of the enumerators.
    return "error";
}

namespace {

// A number of seconds of at least 0 in `params`, or `fallback` without one.
double fault_seconds(const Json &params, const char *name, double fallback) {
    const auto it = params.find(name);
    if (it == params.end())
        return fallback;
    // The type is tested first, so get() only runs on a number. 0 passes; null and -1 are refused.
    if (!it->is_number() || it->get<double>() < 0)
        throw HubRequestError(std::string(name) + " must be a number of at least 0");
    return it->get<double>();
}

} // namespace

Fault fault_from_params(const Json &p, const std::function<std::string(const std::string &key)> &thing_id_of) {
    if (!p.is_object())
        throw HubRequestError("A fault is an object of parameters");
    Fault f;
    f.method = p.value("method", std::string("*"));
    f.kind = fault_kind_from_name(p.value("kind", std::string("error")));
    f.after = p.value("after", 0);
    f.times = p.value("times", 1);
    // The default comes from the Fault itself, so it is written down once, in the struct.
    f.stall_s = p.value("stallSeconds", f.stall_s);
    f.member = p.value("member", std::string());
    f.message = p.value("message", f.message);
    if (p.contains("code")) {
        // Refuses 1.5 instead of cutting it to 1.
        if (!p.at("code").is_number_integer())
            throw HubRequestError("code must be a whole number");
        f.code = p.at("code").get<int>();
    }
    f.replacement = p.value("replacement", Json());
    // A thingId wins over a thing, and thing_id_of is called only when the key is needed.
    if (p.contains("thingId"))
        f.thing_id = p.at("thingId").get<std::string>();
    else if (p.contains("thing"))
        f.thing_id = thing_id_of(p.at("thing").get<std::string>());
    f.state = p.value("state", std::string());
    if (p.contains("value"))
        f.value = p.at("value");
    // Without seconds lasts_s stays empty, which differs from 0: empty means that only the count
    // limits the fault.
    if (p.contains("seconds"))
        f.lasts_s = fault_seconds(p, "seconds", 0);
    f.delay_s = fault_seconds(p, "delaySeconds", f.delay_s);
    if (p.contains("delayMaxSeconds")) {
        f.delay_max_s = fault_seconds(p, "delayMaxSeconds", 0);
        // Compared with delay_s as read above, default included: delayMaxSeconds 1.5 alone is
        // refused, since delay_s is then 2.0. Equal values pass.
        if (*f.delay_max_s < f.delay_s)
            throw HubRequestError("delayMaxSeconds must be at least delaySeconds");
    }
    if (p.contains("seed"))
        f.seed = p.at("seed").get<std::uint64_t>();
    return f;
}

} // namespace quellis::sim
