/*
 * Converts slots between DateTime, fixed-layout text and epoch seconds; the text's "+00:00" is
 * written and matched literally, never applied to the hour.
 */
#include "quellis/optimizer/slot_time.hpp"

#include "quellis/errors.hpp"
#include "quellis/logging_helpers.hpp"

#include <fmt/format.h>

#include <cctype>

namespace quellis::optimizer {

std::string slot_text(const DateTime &slot) {
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}+00:00", slot.year, slot.month, slot.day, slot.hour,
                       slot.minute, slot.second);
}

DateTime parse_slot_text(std::string_view text) {
    // "YYYY-MM-DDTHH:MM:SS+00:00": digits where the pattern has fields, the rest literally.
    constexpr std::string_view PATTERN = "dddd-dd-ddTdd:dd:dd+00:00";
    auto fail = [&]() -> DateTime {
        throw ValueError(fmt::format("time data '{}' does not match format '{}'", cut_text(text), SLOT_TEXT_FORMAT));
    };
    // Equal lengths keep text[i] below, and the fixed positions read later, within bounds.
    if (text.size() != PATTERN.size())
        return fail();
    for (std::size_t i = 0; i < PATTERN.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (PATTERN[i] == 'd' ? !digit : text[i] != PATTERN[i])
            return fail();
    }
    // Relies on the loop above having found digits here: "14" gives 1, then 1 * 10 + 4 = 14.
    auto field = [&](std::size_t pos, std::size_t len) {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i)
            v = v * 10 + (text[i] - '0');
        return v;
    };
    // Digits in the right places may still form no date; a ValueError from that gets the same
    // message as a wrong layout.
    try {
        return DateTime::local(field(0, 4), field(5, 2), field(8, 2), field(11, 2), field(14, 2), field(17, 2));
    } catch (const ValueError &) {
        return fail();
    }
}

double slot_epoch(const DateTime &slot) {
    // Changes a copy, so a slot with fold 1 yields the same epoch as with fold 0.
    DateTime first = slot;
    first.fold = 0;
    return first.timestamp();
}

} // namespace quellis::optimizer
