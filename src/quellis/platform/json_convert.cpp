/*
 * Turns JSON values into text for people: a short noun phrase for the kind of a value, used in
 * conversion errors, and a rendering of the value itself for records and log lines. The rendering
 * functions append to a string the caller owns, so nested values build up in one buffer. repr_json
 * picks the form by kind, hands texts and object keys to repr_text and reals to repr_real, and
 * calls itself for the elements of arrays and objects.
 */
#include "quellis/platform/json_convert.hpp"

#include <fmt/format.h>

namespace quellis::json_convert {

std::string kind_name(const Json &value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "a truth value";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "an integer";
    case Json::value_t::number_float:
        return "a real number";
    case Json::value_t::string:
        return "a string";
    case Json::value_t::array:
        return "a list";
    case Json::value_t::object:
        return "an object";
    default:
        return "an unsupported value";
    }
}

// The message gives the kind of the value and not its content, so a refused text is not quoted in
// the error.
void fail(const std::string &where, const std::string &expected, const Json &got) {
    throw TypeError(where + ": expected " + expected + ", got " + kind_name(got));
}

void repr_text(std::string &out, std::string_view whole) {
    // Cutting comes before escaping, so an escape sequence is never split, but the result can be
    // longer than the cut text.
    const std::string text = cut_text(whole);
    // Single quotes unless the text holds a single quote and no double quote.
    char quote = (text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos) ? '"' : '\'';
    out += quote;
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // With both quote kinds present the single quote is chosen and escaped: a'b"c becomes
            // 'a\'b"c', while it's becomes "it's" with no escape.
            if (c == quote) {
                out += '\\';
                out += c;
            } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                // The casts to unsigned char keep bytes from 0x80 up out of this branch where char
                // is signed, so UTF-8 sequences pass through unchanged; byte 0x1f becomes \x1f.
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
            } else {
                out += c;
            }
        }
    }
    out += quote;
}

void repr_real(std::string &out, double value) {
    // Handled before formatting, so a NaN reads the same whatever its sign bit.
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "inf" : "-inf";
        return;
    }
    // The shortest form that reads back exactly; whole numbers keep ".0" so a real never reads as an integer.
    std::string text = fmt::format("{}", value);
    out += text;
    // 2.0 is formatted as "2" and gets the suffix; 1.5 and 1e+30 contain other characters and stay
    // as they are.
    if (text.find_first_not_of("-0123456789") == std::string::npos)
        out += ".0";
}

// Recursion goes as deep as the value is nested, so the caller has to bound the nesting. Long
// texts are cut one by one, but the number of elements is not limited.
void repr_json(std::string &out, const Json &value) {
    switch (value.type()) {
    case Json::value_t::null:
        out += "None";
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "True" : "False";
        return;
    case Json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return;
    // Read as unsigned, since a value above the int64 maximum would come out negative through the
    // signed branch.
    case Json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        return;
    case Json::value_t::number_float:
        repr_real(out, value.get<double>());
        return;
    case Json::value_t::string:
        repr_text(out, value.get_ref<const std::string &>());
        return;
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto &e : value) {
            if (!first)
                out += ", ";
            first = false;
            repr_json(out, e);
        }
        out += ']';
        return;
    }
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ", ";
            first = false;
            repr_text(out, it.key());
            out += ": ";
            repr_json(out, it.value());
        }
        out += '}';
        return;
    }
    default:
        out += value.dump();
    }
}

} // namespace quellis::json_convert
