#pragma once
// The two forms of a slot that the optimisation client exchanges.
//
// Slot time stamp text: the slot's local wall-clock date-time followed by a fixed "+00:00", as the optimisation
// service names slots ("%Y-%m-%dT%H:%M:%S+00:00"). The time is not converted to UTC: the slot at 14:15 local time
// is "...T14:15:00+00:00" under any offset.
//
// Epoch form: the true instant of the slot's local date-time under the system's time-zone rules. A wall-clock time
// that occurs twice when daylight saving time ends is its first occurrence; one that does not occur when it begins
// is read with the offset in force before the change.
#include "quellis/platform/datetime.hpp"

#include <string>
#include <string_view>

namespace quellis::optimizer {

inline constexpr const char *SLOT_TEXT_FORMAT = "%Y-%m-%dT%H:%M:%S+00:00";

// The slot time stamp text of a local date-time (seconds and below: the whole second only).
std::string slot_text(const DateTime &slot);
// Reads a slot time stamp text back into a local date-time; ValueError for any other text.
DateTime parse_slot_text(std::string_view text);
// The epoch seconds of a slot's local date-time (first occurrence at a fall-back, the offset before a gap).
double slot_epoch(const DateTime &slot);

} // namespace quellis::optimizer
