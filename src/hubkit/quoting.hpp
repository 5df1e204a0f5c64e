#pragma once
// A value from outside (a hub's answer or the JSON inside one of its texts, a command line or configuration file, a
// cloud service's answer, a state or forecast file) is quoted in a log line or an error text through cut_text: the
// line stays one a reader can take in, and what a faulty value costs the text does not grow with the value.
#include <cstddef>
#include <string>
#include <string_view>

namespace hubkit {

// Where a quoted value is cut: a few lines of a terminal.
inline constexpr std::size_t QUOTED_TEXT_MAX_CHARS = 300;

// `text` cut after `max_chars` characters (whole UTF-8 sequences), with a note of the full length in characters:
// "abc... [cut, 6 characters in all]". A text of at most `max_chars` characters comes back as it is.
std::string cut_text(std::string_view text, std::size_t max_chars = QUOTED_TEXT_MAX_CHARS);

} // namespace hubkit
