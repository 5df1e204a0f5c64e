/*
 * Shortens a text at a character boundary in one forward pass, and reads the remainder only when a
 * cut is made, to give the full length.
 */
#include "hubkit/quoting.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace hubkit {

std::string cut_text(std::string_view text, std::size_t max_chars) {
    // A byte that is not inside a UTF-8 sequence begins a character.
    const auto begins_character = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    std::size_t chars = 0;
    std::size_t cut_at = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!begins_character(text[i]))
            continue;
        if (chars == max_chars) {
            cut_at = i;
            break;
        }
        ++chars;
    }
    if (cut_at == text.size())
        return std::string(text);
    const auto all = static_cast<std::size_t>(
        std::count_if(text.begin() + static_cast<std::ptrdiff_t>(cut_at), text.end(), begins_character));
    // For "abcdef" and a limit of 3 the loop stops at byte 3 with chars at 3; the three characters
    // from there on make 6.
    return fmt::format("{}... [cut, {} characters in all]", text.substr(0, cut_at), chars + all);
}

} // namespace hubkit
